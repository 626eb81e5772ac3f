#include "platform/command_channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"

namespace drelva::platform {

namespace fs = std::filesystem;

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateSocket = 0600;
constexpr int kBacklog = 16;

std::string errno_text() { return std::strerror(errno); }

// The run folder, private to this user; an error text when it cannot be made so.
std::expected<void, std::string> private_run_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateFolder) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("couldn't create {}: {}", dir.string(), errno_text()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 07777) != kPrivateFolder && ::chmod(dir.c_str(), kPrivateFolder) != 0)
    return std::unexpected(fmt::format("couldn't make {} private: {}", dir.string(), errno_text()));
  return {};
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(fmt::format("{} is too long for a socket path", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

int unix_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

bool peer_is_us(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class LineRead { Line, TooLong, Failed };

// One line (without its newline); a connection closed without a newline ends the line too.
LineRead read_line(int fd, std::string& line) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LineRead::Failed;
    }
    if (n == 0) return line.empty() ? LineRead::Failed : LineRead::Line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    auto newline = chunk.find('\n');
    line.append(chunk.substr(0, newline));
    if (line.size() > kMaxCommandLine) return LineRead::TooLong;
    if (newline != std::string_view::npos) return LineRead::Line;
  }
}

std::string reply_line(const CommandReply& reply) {
  // A text result (an export file of many megabytes) is escaped straight into the line, the
  // same bytes as through the JSON writer without copying it into a tree first.
  if (reply && reply->is_string()) {
    const auto& text = reply->get_ref<const std::string&>();
    std::string line;
    line.reserve(text.size() + text.size() / 8 + 16);
    line += "{\"ok\":";
    append_json_string(line, text);
    line += "}\n";
    return line;
  }
  ojson out = ojson::object();
  if (reply) out["ok"] = *reply;
  else out["error"] = reply.error();
  return dump_json(out) + "\n";
}

struct Call {
  std::string command;
  json args;
};

std::expected<Call, std::string> read_call(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return std::unexpected(fmt::format("The command line isn't valid JSON ({}).", parsed.error().message));
  const json& value = *parsed;
  static const std::string kShape =
      "The command line must be a JSON object with a \"command\" text and an \"args\" object.";
  if (!value.is_object()) return std::unexpected(kShape);
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::unexpected(kShape);
  json args = json::object();
  if (auto a = value.find("args"); a != value.end()) {
    if (!a->is_object()) return std::unexpected(kShape);
    args = *a;
  }
  return Call{command->get<std::string>(), std::move(args)};
}

}  // namespace

fs::path command_socket_path(const fs::path& data_dir) { return data_dir / "run" / "commands.sock"; }

std::unique_ptr<CommandChannel> CommandChannel::open(const fs::path& data_dir, Handler handler) {
  auto refuse = [](const std::string& why) -> std::unique_ptr<CommandChannel> {
    log::warn(log::kRoot, "no command channel: {}", why);
    return nullptr;
  };
  fs::path path = command_socket_path(data_dir);
  if (auto folder = private_run_folder(path.parent_path()); !folder) return refuse(folder.error());
  auto addr = socket_address(path);
  if (!addr) return refuse(addr.error());

  int fd = unix_socket();
  if (fd < 0) return refuse(errno_text());
  auto bind_once = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0; };
  if (!bind_once()) {
    if (errno != EADDRINUSE) {
      std::string why = errno_text();
      ::close(fd);
      return refuse(fmt::format("{}: {}", path.string(), why));
    }
    // Left by a killed process when nobody answers on it; another instance when somebody does.
    int probe = unix_socket();
    bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    int probe_errno = errno;
    if (probe >= 0) ::close(probe);
    if (answered) {
      ::close(fd);
      return refuse(fmt::format("another Drelva serves {}", data_dir.string()));
    }
    if (probe_errno != ECONNREFUSED || ::unlink(path.c_str()) != 0 || !bind_once()) {
      std::string why = errno_text();
      ::close(fd);
      return refuse(fmt::format("{}: {}", path.string(), why));
    }
  }
  ::chmod(path.c_str(), kPrivateSocket);
  int wake[2] = {-1, -1};
  if (::listen(fd, kBacklog) != 0 || ::pipe(wake) != 0) {
    std::string why = errno_text();
    ::close(fd);
    ::unlink(path.c_str());
    return refuse(why);
  }
  for (int w : wake) ::fcntl(w, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<CommandChannel> channel(new CommandChannel(fd, wake[0], wake[1], path, std::move(handler)));
  log::info(log::kRoot, "command channel on {}", path.string());
  return channel;
}

CommandChannel::CommandChannel(int listen_fd, int wake_read, int wake_write, fs::path socket_path, Handler handler)
    : listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)) {
  acceptor_ = std::jthread([this](std::stop_token stop) {
    try {
      accept_loop(stop);
    } catch (const std::exception& e) {
      log::error(log::kRoot, "command channel failed: {}", e.what());
    } catch (...) {
      log::error(log::kRoot, "command channel failed");
    }
  });
}

CommandChannel::~CommandChannel() {
  acceptor_.request_stop();
  char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Joins every connection still running its command.
    std::lock_guard lock(connections_mutex_);
    connections_.clear();
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::unlink(socket_path_.c_str());
}

void CommandChannel::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(log::kRoot, "command channel stopped: {}", errno_text());
      return;
    }
    if (fds[1].revents || stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    reap_finished();
    std::lock_guard lock(connections_mutex_);
    auto& connection = connections_.emplace_back();
    connection.thread = std::jthread([this, fd, done = &connection.done] {
      try {
        serve(fd);
      } catch (const std::exception& e) {
        log::error(log::kRoot, "command connection failed: {}", e.what());
      } catch (...) {
        log::error(log::kRoot, "command connection failed");
      }
      ::close(fd);
      done->store(true);
    });
  }
}

void CommandChannel::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined here, outside the lock.
}

void CommandChannel::serve(int fd) {
  // Another user's connection is closed without a word.
  if (!peer_is_us(fd)) return;
  std::string line;
  CommandReply reply;
  switch (read_line(fd, line)) {
    case LineRead::Failed: return;
    case LineRead::TooLong:
      reply = std::unexpected(fmt::format("The command line is longer than {} bytes.", kMaxCommandLine));
      break;
    case LineRead::Line: {
      auto call = read_call(line);
      line = std::string();
      if (!call) {
        reply = std::unexpected(call.error());
        break;
      }
      try {
        reply = handler_(call->command, call->args);
      } catch (const std::exception& e) {
        reply = std::unexpected(std::string(e.what()));
      }
      break;
    }
  }
  send_all(fd, reply_line(reply));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace drelva::platform
