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

#include "base/error.h"
#include "base/log.h"
#include "platform/command_files.h"
#include "util/fs.h"

namespace drelva::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateSocket = 0600;
constexpr int kBacklog = 16;
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// The run folder, private to this user; an error text when it cannot be made so.
std::expected<void, std::string> private_run_folder(const fs::path& dir) {
  auto made = make_private_folder(dir);
  if (made) return {};
  const std::string& why = made.error().system;
  switch (made.error().kind) {
    using enum PrivateFolderError::Kind;
    case Create: return std::unexpected(fmt::format("couldn't create {}: {}", dir.string(), why));
    case Inspect: return std::unexpected(fmt::format("{}: {}", dir.string(), why));
    case NotAFolder: return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    case OtherUser: return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    case Restrict: break;
  }
  return std::unexpected(fmt::format("couldn't make {} private: {}", dir.string(), why));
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
  std::vector<std::pair<std::string, std::string>> arg_files;  // argument name, absolute path
  std::optional<std::string> out;
};

std::expected<Call, std::string> read_call(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return std::unexpected(fmt::format("The command line isn't valid JSON ({}).", parsed.error().plain));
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
  Call call{command->get<std::string>(), std::move(args), {}, std::nullopt};
  // The client's folder means nothing here: it sends whole paths.
  auto absolute_path = [](const json& path) {
    return path.is_string() && fs::path(path.get_ref<const std::string&>()).is_absolute();
  };
  if (auto files = value.find("arg_files"); files != value.end()) {
    if (!files->is_object()) return std::unexpected(kShape);
    for (const auto& [name, path] : files->items()) {
      if (!absolute_path(path)) return std::unexpected(kShape);
      call.arg_files.emplace_back(name, path.get<std::string>());
    }
  }
  if (auto out = value.find("out"); out != value.end()) {
    if (!absolute_path(*out)) return std::unexpected(kShape);
    call.out = out->get<std::string>();
  }
  return call;
}

// Before the command runs: the saved file can be written, and the picked files' texts become
// their arguments.
std::expected<void, std::string> prepare_files(Call& call) {
  if (call.out) TRY(saved_file_target(*call.out));
  for (const auto& [name, path] : call.arg_files) call.args[name] = TRY(read_picked_file(path));
  return {};
}

// A picked or saved file that failed: `invoke` fails with the text, as when it reads a file.
std::string file_error_line(const std::string& text) {
  ojson out = ojson::object();
  out["file_error"] = text;
  return dump_json(out) + "\n";
}

// Writes a text result as it is, any other as compact JSON; the reply line says how many bytes,
// so an `invoke` that gets a result instead knows the application took no "out".
std::string saved_result_line(const std::string& path, const ojson& result) {
  std::string json_text = result.is_string() ? std::string() : dump_json(result);
  std::string_view data = result.is_string() ? std::string_view(result.get_ref<const std::string&>()) : json_text;
  if (auto written = write_saved_file(path, data); !written) return file_error_line(written.error());
  ojson out = ojson::object();
  out["written"] = data.size();
  return dump_json(out) + "\n";
}

}  // namespace

fs::path command_socket_path(const fs::path& data_dir) { return data_dir / "run" / "commands.sock"; }

fs::path command_status_path(const fs::path& data_dir) { return data_dir / "commands.status"; }

namespace {

// The note starts with the writer's process id: only a live writer's note counts.
void write_status(const fs::path& data_dir, const std::string& why) {
  auto note = fmt::format("{}\n{}\n", ::getpid(), why);
  if (auto written = atomic_write(command_status_path(data_dir), note, std::nullopt, kPrivateSocket); !written)
    log::warn(log::kRoot, "couldn't note why there is no command channel: {}", written.error());
}

void remove_status(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(command_status_path(data_dir), ec);
}

}  // namespace

void forget_command_status(const fs::path& data_dir) {
  auto note = read_file(command_status_path(data_dir));
  if (note && note->starts_with(fmt::format("{}\n", ::getpid()))) remove_status(data_dir);
}

std::unique_ptr<CommandChannel> CommandChannel::open(const fs::path& data_dir, Handler handler, ChannelLimits limits) {
  auto refuse = [&](const std::string& why) -> std::unique_ptr<CommandChannel> {
    log::warn(log::kRoot, "no command channel: {}", why);
    write_status(data_dir, why);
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
      // Its channel serves `invoke`; no note.
      log::warn(log::kRoot, "no command channel: another Drelva serves {}", data_dir.string());
      return nullptr;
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
  remove_status(data_dir);
  std::unique_ptr<CommandChannel> channel(
      new CommandChannel(fd, wake[0], wake[1], path, std::move(handler), limits));
  log::info(log::kRoot, "command channel on {}", path.string());
  return channel;
}

CommandChannel::CommandChannel(int listen_fd, int wake_read, int wake_write, fs::path socket_path, Handler handler,
                               ChannelLimits limits)
    : listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)),
      limits_(limits) {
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
  std::list<Connection> left;
  {
    // A client that sends nothing, or half a line, must not hold the exit: its reads end now.
    // A command already running finishes; its reply then meets a closed socket.
    std::lock_guard lock(connections_mutex_);
    for (auto& connection : connections_)
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    left.swap(connections_);
  }
  left.clear();  // joins, outside the lock the threads take to close their descriptors
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::unlink(socket_path_.c_str());
}

bool CommandChannel::wait_before_retry() {
  pollfd wake{wake_read_, POLLIN, 0};
  int n = ::poll(&wake, 1, static_cast<int>(limits_.accept_retry.count()));
  return n > 0;
}

std::size_t CommandChannel::running() const {
  std::lock_guard lock(connections_mutex_);
  std::size_t n = 0;
  for (const auto& connection : connections_) n += connection.done ? 0 : 1;
  return n;
}

void CommandChannel::refuse_busy(int fd) {
  // The acceptor never blocks on a client: what does not fit the socket buffer is dropped.
  std::string line = reply_line(std::unexpected(std::string(kChannelBusyMessage)));
  (void)::send(fd, line.data(), line.size(), kSendFlags | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void CommandChannel::accept_loop(std::stop_token stop) {
  bool failing = false;  // in a spell of failed accepts, logged once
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
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the waiting client stays queued; try again shortly
      // instead of spinning on a listener that stays readable.
      if (!failing) log::warn(log::kRoot, "command channel can't accept connections: {}", errno_text());
      failing = true;
      if (wait_before_retry()) return;
      continue;
    }
    if (failing) log::info(log::kRoot, "command channel accepts connections again");
    failing = false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    reap_finished();
    if (running() >= limits_.max_connections) {
      refuse_busy(fd);
      continue;
    }
    std::lock_guard lock(connections_mutex_);
    auto& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::jthread([this, fd, entry = &connection] {
      try {
        serve(fd);
      } catch (const std::exception& e) {
        log::error(log::kRoot, "command connection failed: {}", e.what());
      } catch (...) {
        log::error(log::kRoot, "command connection failed");
      }
      std::lock_guard done_lock(connections_mutex_);
      ::close(entry->fd);
      entry->fd = -1;
      entry->done = true;
    });
  }
}

void CommandChannel::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined here, outside the lock.
}

// One line (without its newline); a connection closed without a newline ends the line too.
// `reserved` is what this line holds of the shared budget.
CommandChannel::LineRead CommandChannel::read_line(int fd, std::string& line, std::size_t& reserved) {
  using Clock = std::chrono::steady_clock;
  char buffer[65536];
  auto idle_end = Clock::now() + limits_.idle;
  std::optional<Clock::time_point> line_end;
  while (true) {
    auto end = line_end ? std::min(idle_end, *line_end) : idle_end;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return LineRead::Closed;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return LineRead::Closed;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return LineRead::Closed;
    }
    if (n == 0) return line.empty() ? LineRead::Closed : LineRead::Line;
    idle_end = Clock::now() + limits_.idle;
    if (!line_end) line_end = Clock::now() + limits_.unfinished_line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    auto newline = chunk.find('\n');
    chunk = chunk.substr(0, newline);
    if (line.size() + chunk.size() > limits_.max_line) return LineRead::TooLong;
    if (buffered_.fetch_add(chunk.size()) + chunk.size() > limits_.max_buffered) {
      buffered_.fetch_sub(chunk.size());
      return LineRead::OverBudget;
    }
    reserved += chunk.size();
    line.append(chunk);
    if (newline != std::string_view::npos) return LineRead::Line;
  }
}

void CommandChannel::serve(int fd) {
  // Another user's connection is closed without a word.
  if (!peer_is_us(fd)) return;
  // A reply the client does not read ends with the idle limit too.
  timeval send_limit{};
  send_limit.tv_sec = static_cast<time_t>(limits_.idle.count() / 1000);
  send_limit.tv_usec = static_cast<suseconds_t>((limits_.idle.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

  std::string line;
  std::size_t reserved = 0;
  auto release = [&] {
    line = std::string();
    buffered_.fetch_sub(reserved);
    reserved = 0;
  };
  CommandReply reply;
  std::optional<std::string> answer;  // a line of its own: a file failed, or the result went to one
  LineRead read = read_line(fd, line, reserved);
  switch (read) {
    case LineRead::Closed: release(); return;
    case LineRead::TooLong:
      release();
      reply = std::unexpected(fmt::format("The command line is longer than {} bytes.", limits_.max_line));
      break;
    case LineRead::OverBudget:
      release();
      reply = std::unexpected(fmt::format(
          "Drelva is holding {} MiB of unfinished commands, all it takes at once - try again when the others are done.",
          limits_.max_buffered / (1024 * 1024)));
      break;
    case LineRead::Line: {
      auto call = read_call(line);
      release();
      if (!call) {
        reply = std::unexpected(call.error());
        break;
      }
      if (auto prepared = prepare_files(*call); !prepared) {
        answer = file_error_line(prepared.error());
        break;
      }
      try {
        reply = handler_(call->command, call->args);
      } catch (const std::exception& e) {
        reply = std::unexpected(std::string(e.what()));
      }
      call->args = json();
      if (call->out && reply) answer = saved_result_line(*call->out, *reply);
      break;
    }
  }
  (void)send_all(fd, answer ? *answer : reply_line(reply));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace drelva::platform
