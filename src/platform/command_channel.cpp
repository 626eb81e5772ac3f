#include "platform/command_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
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
#include "util/crash_point.h"
#include "util/descriptors.h"
#include "util/fs.h"
#include "util/memory.h"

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

// The peer's process when it runs as our user (0 where the system does not say which).
std::optional<pid_t> peer_of_ours(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return std::nullopt;
  return cred.pid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0 || uid != ::geteuid()) return std::nullopt;
  pid_t pid = 0;
#ifdef LOCAL_PEERPID
  socklen_t len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0) pid = 0;
#endif
  return pid;
#endif
}

using Clock = std::chrono::steady_clock;

// A text reply is escaped and sent in pieces of this many bytes: the reply is held once, not
// again as its escaped line.
constexpr std::size_t kReplyPiece = std::size_t{256} * 1024;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the piece from `from` ends: not inside a UTF-8 sequence, so each piece escapes as it
// would within the whole text (bad bytes included).
std::size_t piece_end(std::string_view text, std::size_t from) {
  constexpr int kLongestTail = 3;
  std::size_t end = std::min(text.size(), from + kReplyPiece);
  for (int back = 0; back < kLongestTail && end < text.size() && end > from + 1 && is_utf8_continuation(text[end]);
       ++back)
    --end;
  return end;
}

// Sends within one time budget for the whole reply, however the client reads: a client that
// takes a little now and then holds the reply no longer than one that takes nothing. One that
// takes nothing for `unread` loses it sooner: its place goes to the next command. Only the
// waits on the client count, not the time a reply made as it goes takes to make its next piece.
class ReplySender {
 public:
  ReplySender(int fd, Clock::duration budget, Clock::duration unread) : fd_(fd), budget_(budget), unread_(unread) {}

  bool send(std::string_view data) {
    auto stalled_end = Clock::now() + unread_;  // moves on with every byte the client makes room for
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        stalled_end = Clock::now() + unread_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      const auto waiting_from = Clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(budget_, stalled_end - waiting_from))
                      .count();
      if (left <= 0) return false;
      pollfd writable{fd_, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      budget_ -= Clock::now() - waiting_from;
      if (ready < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // `text` as a JSON string without its quotes.
  bool send_escaped(std::string_view text) {
    for (std::size_t from = 0; from < text.size();) {
      std::size_t end = piece_end(text, from);
      escaped_.clear();
      append_json_string(escaped_, text.substr(from, end - from));
      if (!send(std::string_view(escaped_).substr(1, escaped_.size() - 2))) return false;
      from = end;
    }
    return true;
  }

 private:
  int fd_;
  // Kept across pieces: an export's reply escapes thousands of them.
  std::string escaped_;
  Clock::duration budget_;
  Clock::duration unread_;
};

// Counts a reply's bytes as held while it is being sent.
class HeldReply {
 public:
  HeldReply(std::atomic<std::size_t>& held, std::size_t bytes) : held_(held), bytes_(bytes) { held_ += bytes_; }
  ~HeldReply() { held_ -= bytes_; }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

 private:
  std::atomic<std::size_t>& held_;
  std::size_t bytes_;
};

// The lines a connection is answered with when memory runs out where no reply can be built:
// written as they stand, so answering them takes no memory.
constexpr std::string_view kOutOfMemoryReadingLine = "{\"error\":\"out of memory while reading the command\"}\n";
constexpr std::string_view kOutOfMemoryRunningLine = "{\"error\":\"out of memory while running the command\"}\n";
constexpr std::string_view kOutOfMemoryReplyLine =
    "{\"error\":\"out of memory while sending the reply (the command itself ran)\"}\n";

// Past any command's name: a longer one is told as unread.
constexpr std::size_t kLongestCommandName = 64;

// The top-level "command" text of a command line, found as its bytes pass without keeping
// them: what a connection answered on the accepting thread is told it ran out of memory
// running. Only a plain name (letters, digits, '_', '-') is taken, so it goes into the answer
// as it stands.
class CommandNameScan {
 public:
  // False once the line ended.
  bool feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') return false;
      step(c);
    }
    return true;
  }
  // Empty until a plain name was read.
  std::string_view name() const { return found_ ? std::string_view(name_, name_size_) : std::string_view(); }

 private:
  static constexpr std::string_view kKey = "command";
  // What the top level's next token is to be, of those the scan follows.
  enum class Next { Other, Key, Colon, Value };

  static bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  void step(char c) {
    if (in_string_) return string_byte(c);
    if (c == ' ' || c == '\t' || c == '\r') return;
    const Next next = std::exchange(next_, Next::Other);
    switch (c) {
      case '"':
        in_string_ = true;
        reading_ = depth_ == 1 ? next : Next::Other;
        size_ = 0;
        plain_ = true;
        return;
      case '{':
        if (depth_++ == 0) next_ = Next::Key;
        return;
      case '[': ++depth_; return;
      case '}':
      case ']': --depth_; return;
      case ',':
        if (depth_ == 1) next_ = Next::Key;
        return;
      case ':':
        if (depth_ == 1 && next == Next::Colon) next_ = Next::Value;
        return;
      default: return;
    }
  }

  void string_byte(char c) {
    if (escaped_) {
      escaped_ = false;
      return;
    }
    if (c == '\\') {
      escaped_ = true;
      plain_ = false;
      return;
    }
    if (c != '"') {
      if (size_ < kLongestCommandName && is_plain(c)) text_[size_++] = c;
      else plain_ = false;
      return;
    }
    in_string_ = false;
    const std::string_view text(text_, size_);
    if (reading_ == Next::Key && plain_ && text == kKey) next_ = Next::Colon;
    if (reading_ == Next::Value && plain_ && size_ > 0 && !found_) {
      std::memcpy(name_, text_, size_);
      name_size_ = size_;
      found_ = true;
    }
  }

  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Next next_ = Next::Other;
  Next reading_ = Next::Other;  // what the string being read is
  char text_[kLongestCommandName] = {};
  std::size_t size_ = 0;
  bool plain_ = true;
  char name_[kLongestCommandName] = {};
  std::size_t name_size_ = 0;
  bool found_ = false;
};

// Whether the client hung up (both directions) while its command queued.
bool client_gone(int fd) {
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR));
}

struct Call {
  std::string command;
  json args;
  std::vector<std::pair<std::string, std::string>> arg_files;  // argument name, absolute path
  std::optional<std::string> out;
};

std::expected<Call, std::string> read_call(std::string_view line) {
  auto parsed = parse_json_strict(line, kCommandLineMemoryPerByte);
  if (!parsed && parsed.error().kind == JsonParseError::Kind::TooManyValues)
    return std::unexpected(fmt::format("The command line has {}.", parsed.error().message));
  if (!parsed) return std::unexpected(fmt::format("The command line isn't valid JSON ({}).", parsed.error().plain));
  json& value = *parsed;
  static const std::string kShape =
      "The command line must be a JSON object with a \"command\" text and an \"args\" object.";
  if (!value.is_object()) return std::unexpected(kShape);
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return std::unexpected(kShape);
  json args = json::object();
  if (auto a = value.find("args"); a != value.end()) {
    if (!a->is_object()) return std::unexpected(kShape);
    args = std::move(*a);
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
  if (call.out) TRY(check_call_out(*call.out));
  for (const auto& [name, path] : call.arg_files) call.args[name] = TRY(read_call_file(path));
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
// A caller gone by then (interrupted, killed, timed out) takes no reply: the file stays as it was.
std::string saved_line(const std::string& path, const std::expected<void, std::string>& saved, std::size_t bytes) {
  if (!saved) {
    if (saved.error().ends_with(kCallerGone))
      log::info(log::kRoot, "the caller went away before its reply: {} was left as it was", path);
    return file_error_line(saved.error());
  }
  ojson out = ojson::object();
  out["written"] = bytes;
  return dump_json(out) + "\n";
}

std::string saved_result_line(const std::string& path, const ojson& result, int fd) {
  std::string json_text = result.is_string() ? std::string() : dump_json(result);
  std::string_view data = result.is_string() ? std::string_view(result.get_ref<const std::string&>()) : json_text;
  return saved_line(path, write_call_out(path, data, [fd] { return !client_gone(fd); }), data.size());
}

}  // namespace

ChannelLimits fit_to_descriptors(ChannelLimits limits, std::size_t descriptor_limit) {
  constexpr std::size_t kWaitingShare = 8;
  constexpr std::size_t kCommandShare = 16;
  constexpr std::size_t kFewest = 4;
  limits.max_waiting = std::min(limits.max_waiting, std::max(kFewest, descriptor_limit / kWaitingShare));
  limits.max_commands = std::min(limits.max_commands, std::max(kFewest, descriptor_limit / kCommandShare));
  limits.max_heavy_queued = std::min(limits.max_heavy_queued, std::max(kFewest, descriptor_limit / kWaitingShare));
  return limits;
}

fs::path command_socket_path(const fs::path& data_dir) { return data_dir / "run" / "commands.sock"; }

fs::path command_status_path(const fs::path& data_dir) { return data_dir / "commands.status"; }

fs::path api_status_path(const fs::path& data_dir) { return data_dir / "api.status"; }

namespace {

// A note starts with the writer's process id: only a live writer's note counts.
void write_note(const fs::path& path, const std::string& why) {
  auto note = fmt::format("{}\n{}\n", ::getpid(), why);
  if (auto written = atomic_write(path, note, std::nullopt, kPrivateSocket); !written)
    log::warn(log::kRoot, "couldn't write {}: {}", path.string(), written.error());
}

void write_status(const fs::path& data_dir, const std::string& why) { write_note(command_status_path(data_dir), why); }

void remove_status(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(command_status_path(data_dir), ec);
}

}  // namespace

void forget_command_status(const fs::path& data_dir) {
  auto note = read_file(command_status_path(data_dir));
  if (note && note->starts_with(fmt::format("{}\n", ::getpid()))) remove_status(data_dir);
}

void note_api_unavailable(const fs::path& data_dir, const std::string& reason) {
  write_note(api_status_path(data_dir), reason);
}

void clear_api_status(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(api_status_path(data_dir), ec);
}

std::unique_ptr<CommandChannel> CommandChannel::open(const fs::path& data_dir, Handler handler, ChannelLimits limits,
                                                     IsHeavy is_heavy, WritingHandler writing) {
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
  // Readable may not mean acceptable (the client left): the acceptor must never block in accept.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
  std::unique_ptr<CommandChannel> channel(new CommandChannel(
      fd, wake[0], wake[1], path, std::move(handler), fit_to_descriptors(limits, descriptor_limit()),
      std::move(is_heavy)));
  channel->writing_ = std::move(writing);
  log::info(log::kRoot, "command channel on {}", path.string());
  return channel;
}

CommandChannel::CommandChannel(int listen_fd, int wake_read, int wake_write, fs::path socket_path, Handler handler,
                               ChannelLimits limits, IsHeavy is_heavy)
    : listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      socket_path_(std::move(socket_path)),
      handler_(std::move(handler)),
      limits_(limits),
      is_heavy_(std::move(is_heavy)),
      heavy_(limits.max_heavy) {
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
  // Nobody new gets in from here: a client that connects is told Drelva isn't running instead
  // of waiting in a backlog no one serves, and one whose reply is cut finds it stopped.
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  {
    // A client that sends nothing, or half a line, must not hold the exit: its reads end now.
    std::lock_guard lock(connections_mutex_);
    for (auto& connection : connections_)
      if (connection.fd >= 0 && connection.stage == Stage::Waiting) cut_off(connection);
  }
  // Queued heavy commands are sent away unrun; their threads tell their clients so.
  heavy_.close();
  std::list<Connection> left;
  {
    // The running ones finish and reply, within the closing time. Whichever still runs then
    // leaves its client the stopped line (nothing of its reply went out yet) or, sending,
    // loses its connection; its command still ends before the threads are joined.
    std::unique_lock lock(connections_mutex_);
    auto all_done = [&] { return std::ranges::all_of(connections_, [](const Connection& c) { return c.done; }); };
    connection_closed_.wait_for(lock, limits_.closing, all_done);
    for (auto& connection : connections_) {
      if (connection.done) continue;
      auto none = Writer::None;
      if (connection.stage == Stage::Command && connection.writer.compare_exchange_strong(none, Writer::Close)) {
        ojson out = ojson::object();
        out["error"] = kChannelStoppedMessage;
        std::string line = dump_json(out) + "\n";
        (void)::send(connection.fd, line.data(), line.size(), kSendFlags | MSG_DONTWAIT);
      }
      cut_off(connection);
    }
    left.swap(connections_);
  }
  left.clear();  // joins, outside the lock the threads take to close their descriptors
  ::close(wake_read_);
  ::close(wake_write_);
}

bool CommandChannel::wait_before_retry() {
  pollfd wake{wake_read_, POLLIN, 0};
  int n = ::poll(&wake, 1, static_cast<int>(limits_.accept_retry.count()));
  return n > 0;
}

CommandChannel::HeavyWorkers::HeavyWorkers(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

CommandChannel::HeavyWorkers::~HeavyWorkers() {
  close();
  for (auto& thread : threads_) thread.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  threads_.clear();
}

bool CommandChannel::HeavyWorkers::run(const std::function<void()>& job) {
  Job entry{&job};
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(&entry);
  changed_.notify_all();
  changed_.wait(lock, [&] { return entry.ended || entry.dropped; });
  return entry.ended;
}

void CommandChannel::HeavyWorkers::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Job* job : queue_) job->dropped = true;
  queue_.clear();
  changed_.notify_all();
}

std::size_t CommandChannel::HeavyWorkers::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t CommandChannel::HeavyWorkers::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CommandChannel::HeavyWorkers::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
    if (queue_.empty()) return;
    Job* job = queue_.front();
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      (*job->work)();
    } catch (const std::exception& e) {
      log::error(log::kRoot, "command failed: {}", e.what());
    } catch (...) {
      log::error(log::kRoot, "command failed");
    }
    lock.lock();
    --running_;
    job->ended = true;
    changed_.notify_all();
  }
}

std::size_t CommandChannel::waiting_connections() const {
  std::lock_guard lock(connections_mutex_);
  return waiting_;
}

std::size_t CommandChannel::commands() const {
  std::lock_guard lock(connections_mutex_);
  return commands_ + heavy_ones_;
}

void CommandChannel::accept_loop(std::stop_token stop) {
  bool failing = false;  // in a spell of failures, logged once
  // Takes no memory beyond the log's own (which drops a line it has none for): running out of
  // it must not end the loop.
  auto fail = [&](std::string_view what, const char* why) {
    if (!failing) log::warn(log::kRoot, "command channel can't {}: {}", what, why);
    failing = true;
  };
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(log::kRoot, "command channel stopped: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents || stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (fd < 0) {
      fail("accept connections", std::strerror(errno));
    } else {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      // Accepted sockets do not take the listener's non-blocking mode everywhere; the reads and
      // writes on it choose per call.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      reap_finished();
      try {
        start_connection(fd, stop);
        if (failing) log::info(log::kRoot, "command channel accepts connections again");
        failing = false;
        continue;
      } catch (const std::exception& e) {
        // No thread to serve it: its client hears that memory ran out, not a closed connection
        // it would take for a Drelva that stopped.
        answer_unthreaded(fd);
        ::close(fd);
        fail("start a thread for a connection", e.what());
      }
    }
    // Out of descriptors, memory or threads: the waiting clients stay queued; try again shortly
    // instead of spinning on a listener that stays readable.
    if (wait_before_retry()) return;
  }
}

void CommandChannel::start_connection(int fd, std::stop_token stop) {
  std::unique_lock lock(connections_mutex_);
  if (waiting_ >= limits_.max_waiting) evict_one_waiting();
  // Within both caps in descriptors too: one made room for shuts down now but closes on its own
  // thread, and a flood must not outrun those closes.
  const std::size_t most_open = limits_.max_waiting + limits_.max_commands + limits_.max_heavy + limits_.max_heavy_queued;
  if (!connection_closed_.wait(lock, stop, [&] { return open_ < most_open; })) {
    ::close(fd);
    return;
  }
  auto& connection = connections_.emplace_back();
  connection.fd = fd;
  try {
    if (limits_.on_thread_start) limits_.on_thread_start();
    connection.thread = std::jthread([this, entry = &connection] {
      try {
        serve(*entry);
      } catch (const std::bad_alloc&) {
        answer_out_of_memory(*entry);
      } catch (const std::exception& e) {
        log::error(log::kRoot, "command connection failed: {}", e.what());
      } catch (...) {
        log::error(log::kRoot, "command connection failed");
      }
      finish(*entry);
    });
  } catch (...) {
    connections_.pop_back();
    throw;
  }
  ++waiting_;
  ++open_;
}

void CommandChannel::answer_unthreaded(int fd) {
  // Another user's connection is closed without a word, as on a thread of its own.
  if (!peer_of_ours(fd)) return;
  // Read as far as the line goes within the bound; the close ends the reading too.
  const auto end = Clock::now() + limits_.unthreaded_line;
  CommandNameScan scan;
  char buffer[4096];
  for (bool more = true; more;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    more = scan.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // Put together where it stands: the name is plain, so it needs no escaping.
  constexpr std::string_view kRunningStart = "{\"error\":\"out of memory while running ";
  constexpr std::string_view kRunningEnd = "\"}\n";
  char line[kRunningStart.size() + kLongestCommandName + kRunningEnd.size()];
  std::string_view answer = kOutOfMemoryReadingLine;
  if (auto name = scan.name(); !name.empty()) {
    char* at = std::copy(kRunningStart.begin(), kRunningStart.end(), line);
    at = std::copy(name.begin(), name.end(), at);
    at = std::copy(kRunningEnd.begin(), kRunningEnd.end(), at);
    answer = std::string_view(line, static_cast<std::size_t>(at - line));
  }
  ReplySender sender(fd, limits_.unthreaded_line, limits_.unthreaded_line);
  (void)sender.send(answer);
}

void CommandChannel::evict_one_waiting() {
  // The list is in arrival order, so among those that sent nothing the oldest comes first.
  auto quieter = [](const Connection& one, const Connection& other) {
    auto one_heard = one.heard.load(), other_heard = other.heard.load();
    if ((one_heard == 0) != (other_heard == 0)) return one_heard == 0;
    return one_heard < other_heard;
  };
  Connection* chosen = nullptr;
  for (auto& connection : connections_) {
    if (connection.stage != Stage::Waiting || connection.cut || connection.done) continue;
    if (!chosen || quieter(connection, *chosen)) chosen = &connection;
  }
  if (chosen) cut_off(*chosen);
}

void CommandChannel::cut_off(Connection& connection) {
  // Its read ends now; a line it may have finished meanwhile is dropped by `admit`, so a
  // half-sent command never runs because the channel closed it.
  if (connection.stage == Stage::Waiting && !connection.cut) --waiting_;
  connection.cut = true;
  ::shutdown(connection.fd, SHUT_RDWR);
}

CommandChannel::Admission CommandChannel::admit(Connection& connection, Line line) {
  std::lock_guard lock(connections_mutex_);
  if (connection.cut) return Admission::Dropped;
  --waiting_;
  connection.stage = Stage::Other;
  if (line == Line::NotACommand) return Admission::Answer;
  if (line == Line::Heavy) {
    // A queued one holds its connection only: its bound is its own, not the commands'. One
    // client's queue of them would keep every other client's waiting.
    auto& of_source = heavy_by_source_[connection.source];
    if (heavy_ones_ >= limits_.max_heavy + limits_.max_heavy_queued || of_source >= limits_.max_heavy_per_source) {
      if (of_source == 0) heavy_by_source_.erase(connection.source);
      return Admission::Busy;
    }
    ++of_source;
    ++heavy_ones_;
    connection.heavy = true;
  } else {
    if (commands_ >= limits_.max_commands) return Admission::Busy;
    ++commands_;
  }
  connection.stage = Stage::Command;
  return Admission::Run;
}

void CommandChannel::finish(Connection& connection) {
  std::lock_guard lock(connections_mutex_);
  if (connection.stage == Stage::Waiting && !connection.cut) --waiting_;
  if (connection.heavy) {
    auto source = heavy_by_source_.find(connection.source);
    if (source != heavy_by_source_.end() && --source->second == 0) heavy_by_source_.erase(source);
    --heavy_ones_;
    connection.heavy = false;
  } else if (connection.stage == Stage::Command) {
    --commands_;
  }
  connection.stage = Stage::Other;
  ::close(connection.fd);
  connection.fd = -1;
  connection.done = true;
  --open_;
  connection_closed_.notify_all();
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
CommandChannel::LineRead CommandChannel::read_line(int fd, std::string& line, std::size_t& reserved,
                                                   std::atomic<std::int64_t>& heard) {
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
    heard = Clock::now().time_since_epoch().count();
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

// A command's long text result as it comes (WritingHandler), begun at its first piece.
class CommandChannel::StreamedResult final : public TextOutput {
 public:
  StreamedResult(CommandChannel& channel, Connection& connection, const std::optional<std::string>& out)
      : channel_(channel), connection_(connection), out_(out) {}

  std::expected<void, std::string> write(std::string_view piece) override {
    if (failure_) return std::unexpected(*failure_);
    begun_ = true;
    auto written = out_ ? to_file(piece) : to_reply(piece);
    if (!written) failure_ = written.error();
    return written;
  }

  bool begun() const { return begun_; }

  // Once the command answered: the saved file put in place (or dropped) and the line saying so,
  // or the reply ended (nothing more to send).
  std::optional<std::string> finish(const CommandReply& reply) {
    if (out_) {
      if (failure_) return saved_line(*out_, std::unexpected(*failure_), 0);
      if (!reply) {
        file_.reset();
        return std::nullopt;
      }
      const int fd = connection_.fd;
      return saved_line(*out_, file_->commit([fd] { return !client_gone(fd); }), bytes_);
    }
    if (failure_) return std::nullopt;
    if (reply) {
      (void)sender_->send("\"}\n");
      return std::nullopt;
    }
    ojson stopped = ojson::object();
    stopped["error"] = reply.error();
    std::string line = dump_json(stopped);
    // The text so far, then why it stopped: `{"ok":"PART","error":TEXT}`.
    (void)sender_->send("\"," + line.substr(1) + "\n");
    return std::nullopt;
  }

 private:
  std::expected<void, std::string> to_file(std::string_view piece) {
    // A caller gone (interrupted, timed out) takes no file: stop making it.
    if (client_gone(connection_.fd)) return std::unexpected(std::string(kCallerGone));
    if (!file_) {
      // Checked again right before the file is written, on the path resolved now.
      auto begun = begin_call_out(*out_);
      if (!begun) return std::unexpected(std::move(begun.error()));
      file_.emplace(std::move(*begun));
    }
    TRY(file_->write(piece));
    bytes_ += piece.size();
    return {};
  }

  std::expected<void, std::string> to_reply(std::string_view piece) {
    if (!sender_) {
      auto none = Writer::None;
      // The close took the connection for its own line.
      if (!connection_.writer.compare_exchange_strong(none, Writer::Reply))
        return std::unexpected(std::string(kChannelStoppedMessage));
      sender_.emplace(connection_.fd, channel_.limits_.send, channel_.limits_.unread_reply);
      if (!sender_->send("{\"ok\":\"")) return std::unexpected(std::string(kCallerGone));
      crash_point("reply-begun");
    }
    HeldReply held(channel_.reply_bytes_, piece.size());
    if (!sender_->send_escaped(piece)) return std::unexpected(std::string(kCallerGone));
    return {};
  }

  CommandChannel& channel_;
  Connection& connection_;
  const std::optional<std::string>& out_;
  std::optional<SavedFileWriter> file_;
  std::optional<ReplySender> sender_;
  std::size_t bytes_ = 0;
  std::optional<std::string> failure_;  // the output's own: the file's message, or the reply cut
  bool begun_ = false;
};

void CommandChannel::answer_out_of_memory(Connection& connection) {
  release_memory_reserve();
  auto none = Writer::None;
  if (connection.writer.compare_exchange_strong(none, Writer::Reply)) {
    ReplySender sender(connection.fd, limits_.send, limits_.unread_reply);
    (void)sender.send(connection.stage == Stage::Command ? kOutOfMemoryRunningLine : kOutOfMemoryReadingLine);
  }
  log::error(log::kRoot, "a command connection ran out of memory");
}

bool CommandChannel::send_reply(Connection& connection, const CommandReply& reply,
                                const std::optional<std::string>& answer) {
  auto none = Writer::None;
  if (!connection.writer.compare_exchange_strong(none, Writer::Reply)) return false;
  ReplySender sender(connection.fd, limits_.send, limits_.unread_reply);
  if (answer) {
    HeldReply held(reply_bytes_, answer->size());
    return sender.send(*answer);
  }
  if (reply && reply->is_string()) {
    const auto& text = reply->get_ref<const std::string&>();
    HeldReply held(reply_bytes_, text.size());
    if (!sender.send("{\"ok\":\"")) return false;
    crash_point("reply-begun");
    return sender.send_escaped(text) && sender.send("\"}\n");
  }
  std::string line;
  try {
    // The result is written where it stands, not copied into an object around it.
    if (reply) {
      line = "{\"ok\":" + dump_json(*reply) + "}\n";
    } else {
      ojson out = ojson::object();
      out["error"] = reply.error();
      line = dump_json(out) + "\n";
    }
  } catch (const std::bad_alloc&) {
    release_memory_reserve();
    return sender.send(kOutOfMemoryReplyLine);
  }
  HeldReply held(reply_bytes_, line.size());
  return sender.send(line);
}

void CommandChannel::serve(Connection& connection) {
  // Only this thread closes it, at its end.
  const int fd = connection.fd;
  // Another user's connection is closed without a word.
  auto source = peer_of_ours(fd);
  if (!source) return;
  connection.source = *source;

  std::string line;
  std::size_t reserved = 0;
  auto release = [&] {
    // Swapped, not assigned: assigning an empty string keeps the line's block.
    std::string().swap(line);
    buffered_.fetch_sub(reserved);
    reserved = 0;
  };
  // What the line holds of the shared budget goes back however this ends (an exception too).
  struct Unreserve {
    std::atomic<std::size_t>& buffered;
    std::size_t& reserved;
    ~Unreserve() { buffered.fetch_sub(reserved); }
  } unreserve{buffered_, reserved};
  JobMemory memory;
  CommandReply reply;
  std::optional<std::string> answer;  // a line of its own: a file failed, or the result went to one
  LineRead read = read_line(fd, line, reserved, connection.heard);
  switch (read) {
    case LineRead::Closed: release(); return;
    case LineRead::TooLong:
      release();
      if (admit(connection, Line::NotACommand) == Admission::Dropped) return;
      reply = std::unexpected(fmt::format("The command line is longer than {} bytes.", limits_.max_line));
      break;
    case LineRead::OverBudget:
      release();
      if (admit(connection, Line::NotACommand) == Admission::Dropped) return;
      reply = std::unexpected(fmt::format(
          "Drelva is holding {} MiB of unfinished commands, all it takes at once - try again when the others are done.",
          limits_.max_buffered / (1024 * 1024)));
      break;
    case LineRead::Line: {
      auto call = read_call(line);
      // The arguments hold what the line did: its bytes stay counted until the command runs.
      std::string().swap(line);
      if (!call) memory.done();
      const bool heavy = call && is_heavy_ && is_heavy_(call->command);
      auto admission = admit(connection, !call ? Line::NotACommand : heavy ? Line::Heavy : Line::Command);
      if (admission == Admission::Dropped) {
        release();
        return;
      }
      if (!call) {
        release();
        reply = std::unexpected(call.error());
        break;
      }
      if (admission == Admission::Busy) {
        release();
        reply = std::unexpected(std::string(kChannelBusyMessage));
        break;
      }
      // Where the command is taken: running out of memory ends this command alone, answered
      // once its values are gone and the reserve is freed.
      auto run = [&] {
        release();
        bool out_of_memory = false;
        StreamedResult streamed(*this, connection, call->out);
        try {
          // Read here, so a queued heavy command holds no picked file yet.
          if (auto prepared = prepare_files(*call); !prepared) {
            answer = file_error_line(prepared.error());
            return;
          }
          reply = writing_ ? writing_(call->command, call->args, streamed) : handler_(call->command, call->args);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        } catch (const std::exception& e) {
          reply = std::unexpected(std::string(e.what()));
        }
        call->args = json();
        if (out_of_memory) {
          release_memory_reserve();
          reply = std::unexpected(fmt::format("out of memory while running {}", call->command));
          log::error(log::kRoot, "{}", reply.error());
        }
        memory.done();
        if (streamed.begun()) {
          // A reply made as it went is ended here, and the line below finds it taken; a saved
          // file's line answers, or the command's error when the file was dropped.
          answer = streamed.finish(reply);
          if (answer) reply = CommandReply();
        } else if (call->out && reply) {
          answer = saved_result_line(*call->out, *reply, fd);
          reply = CommandReply();
        }
      };
      if (heavy) {
        // Built, saved or sent, and freed on a worker, which is its place until then.
        bool ran = heavy_.run([&] {
          // Its client gave up while it queued: the place goes to the next one.
          if (client_gone(fd)) return;
          try {
            run();
            (void)send_reply(connection, reply, answer);
          } catch (const std::bad_alloc&) {
            answer_out_of_memory(connection);
          }
          reply = CommandReply();
          answer.reset();
        });
        release();
        if (ran) {
          ::shutdown(fd, SHUT_WR);
          return;
        }
        // The channel closed while it queued.
        reply = std::unexpected(std::string(kChannelStoppedBeforeRunMessage));
        break;
      }
      run();
      break;
    }
  }
  (void)send_reply(connection, reply, answer);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace drelva::platform
