/*
 * Finds a Chrome-family browser, starts it with a throwaway profile and exchanges NUL-terminated
 * JSON with it over two pipes. A command goes out through write_all, and its reply is picked by id
 * from what read_message returns; events met on the way are queued, and wait_event searches that
 * queue before reading more. Replies and events are awaited no longer than the deadline given at
 * launch. close() asks the browser to quit, kills what remains and removes the profile; the
 * destructor calls it, so a launch that fails half-way is cleaned up too.
 */
#include "screenshot/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "util/process.h"

namespace drelva::screenshot {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kProgramNames[] = {
    "google-chrome-stable", "google-chrome-beta", "google-chrome-dev", "google-chrome-unstable",
    "microsoft-edge-stable", "microsoft-edge-beta", "microsoft-edge-dev", "chrome", "chrome-browser", "msedge",
    "microsoft-edge",
#if defined(__linux__)
    "chromium", "chromium-browser",
#endif
};

#if defined(__APPLE__)
constexpr std::string_view kBundles[] = {
    "Google Chrome", "Google Chrome Beta", "Google Chrome Dev", "Google Chrome Canary", "Chromium",
    "Microsoft Edge", "Microsoft Edge Beta", "Microsoft Edge Dev", "Microsoft Edge Canary",
};
#endif

// A screenshot of a large page is a few MiB of Base64; anything far beyond is not a reply.
constexpr size_t kMaxMessage = 64u << 20;
// Events nobody waits for are kept only this long.
constexpr size_t kMaxEvents = 4096;

// The regular-file test matters because folders usually carry the execute bit too; the error_code
// overload turns an unreadable path into false instead of an exception.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Copies the value, since a later change of the environment may invalidate getenv's pointer. Unset
// gives nullopt, set but empty gives an empty string.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Moves a descriptor to 10 or above, close-on-exec, so the dup2 onto 3 and 4 in the child can
// neither be a no-op nor overwrite the other end.
int lift(int fd) {
  // Picks the lowest free number from 10 up. The original is closed even if this fails, so the
  // caller has only the returned descriptor to look after.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left, as a poll() timeout; 0 means the time is up. Long waits are capped: with 90 s
// left it returns 60000, poll() ends without data, and the caller's loop comes back for the
// remaining 30 s.
int ms_until(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

// Helpers that left the browser's process group (the crash handler starts its own session) are
// recognised by the profile folder on their command line, which no other process names.
void kill_strays(const fs::path& profile) {
#if defined(__linux__)
  // The profile path must not be empty, because an empty needle is found in every command line;
  // close() checks this before calling.
  const std::string needle = profile.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char chunk[4096];
    ssize_t n;
    while (cmd.size() < (1u << 20) && (n = ::read(fd, chunk, sizeof chunk)) > 0) cmd.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    if (cmd.find(needle) != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
#else
  (void)profile;
#endif
}

}  // namespace

std::optional<fs::path> find_browser(const std::optional<std::string>& chrome_env,
                                     const std::optional<std::string>& path_env) {
  // A `chrome_env` that names no executable file is not an error; the search goes on with
  // `path_env`.
  if (chrome_env && !chrome_env->empty() && is_executable_file(*chrome_env)) return fs::path(*chrome_env);
  if (path_env) {
    std::vector<std::string_view> dirs;
    std::string_view rest = *path_env;
    while (true) {
      auto colon = rest.find(':');
      auto dir = rest.substr(0, colon);
      // An empty entry would mean the current folder; a browser is never looked up there.
      if (!dir.empty()) dirs.push_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // Names are the outer loop, so google-chrome-stable in the last folder wins over chromium in
    // the first.
    for (auto name : kProgramNames)
      for (auto dir : dirs) {
        fs::path candidate = fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
      }
  }
#if defined(__APPLE__)
  for (auto bundle : kBundles) {
    fs::path candidate =
        fs::path("/Applications") / (std::string(bundle) + ".app") / "Contents" / "MacOS" / std::string(bundle);
    if (is_executable_file(candidate)) return candidate;
  }
#endif
  return std::nullopt;
}

std::optional<fs::path> find_browser() { return find_browser(env_value("CHROME"), env_value("PATH")); }

std::vector<std::string> browser_arguments(const fs::path& profile_dir, int width, int height, bool as_root) {
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--disable-dev-shm-usage",
      "--hide-scrollbars",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
      "--remote-debugging-pipe",
      fmt::format("--user-data-dir={}", profile_dir.string()),
      fmt::format("--window-size={},{}", width, height),
  };
  // Chromium refuses to start its sandbox as root; everyone else keeps it.
  if (as_root) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

std::expected<std::unique_ptr<Browser>, std::string> Browser::launch(const LaunchOptions& opts) {
  // From here on an early return destroys `b`, and close() then releases whichever of the profile
  // folder and our pipe ends exist by then.
  std::unique_ptr<Browser> b(new Browser());
  b->deadline_ = opts.deadline;

  std::error_code ec;
  fs::path parent = opts.profile_parent.empty() ? fs::temp_directory_path(ec) : opts.profile_parent;
  if (parent.empty()) parent = "/tmp";
  std::string templ = (parent / "drelva-browser-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `templ` then holds the real path. profile_ is set only
  // after success, so close() has no folder to remove when none was made.
  if (!::mkdtemp(templ.data())) return std::unexpected(fmt::format("could not create a browser profile folder: {}",
                                                                   std::strerror(errno)));
  b->profile_ = templ;
  ::chmod(templ.c_str(), 0700);

  int cmd[2], res[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(res, O_CLOEXEC) != 0) {
    ::close(cmd[0]);
    ::close(cmd[1]);
    return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  int child_in = lift(cmd[0]), child_out = lift(res[1]);
  b->to_browser_ = lift(cmd[1]);
  b->from_browser_ = lift(res[0]);
  // Our two ends already belong to `b` and are closed by its destructor; the child's ends have no
  // owner yet.
  if (child_in < 0 || child_out < 0 || b->to_browser_ < 0 || b->from_browser_ < 0) {
    if (child_in >= 0) ::close(child_in);
    if (child_out >= 0) ::close(child_out);
    return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  ::fcntl(b->to_browser_, F_SETFL, O_NONBLOCK);
  ::fcntl(b->from_browser_, F_SETFL, O_NONBLOCK);

  std::vector<std::string> args = browser_arguments(b->profile_, opts.width, opts.height, ::geteuid() == 0);
  args.insert(args.begin(), opts.executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Anything the browser keeps outside the profile (crash reports, caches) goes inside it too.
  auto env = child_environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME=") || e.starts_with("XDG_CACHE_HOME="); });
  env.push_back("XDG_CONFIG_HOME=" + (b->profile_ / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (b->profile_ / "cache").string());
  auto envp = environ_pointers(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // dup2 leaves close-on-exec off on 3 and 4, so they survive the exec, while the lifted originals
  // and our own ends are closed by it.
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing of ours beyond the two pipe ends: no server sockets, no database files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
#endif
  // Its own process group, so the renderers and helpers can be killed together.
  sigset_t none, defaults;
  // Blocked and ignored signals are inherited through exec; the browser starts with nothing
  // blocked and default handling for these three.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes the group id, which is what kill(-pid_) in close()
  // depends on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  // posix_spawn returns the error number instead of setting errno. Our copies of the child's pipe
  // ends are closed by now in either case, so the browser's exit can show up as end of file on our
  // reading end.
  if (rc != 0) return std::unexpected(fmt::format("could not start the browser: {}", std::strerror(rc)));
  b->pid_ = pid;
  log::debug(log::kRoutes, "browser started (pid {})", pid);
  return b;
}

Browser::~Browser() { close(); }

// `until` is a step's limit clipped to the deadline, so equality means the deadline was the
// nearer: with a 15 s limit and 5 s left, both are the same point.
std::string Browser::timeout_text(std::string_view what, Clock::time_point until) const {
  // The deadline, not the step's own limit, was what ran out.
  if (until >= deadline_ || deadline_passed()) return "the browser did not finish before the capture deadline";
  // capture_page recognises a step's timeout by the words "timed out" at the start.
  return fmt::format("timed out waiting for {}", what);
}

bool Browser::write_all(std::string_view bytes, Clock::time_point until) {
  // A browser that went away must not take the process down with SIGPIPE: block it in this
  // thread while writing and swallow the one our write raised.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours and must be left pending.
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(to_browser_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is non-blocking: when it is full, wait for room and then write the rest. The poll
    // result can be ignored because the next write tells.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{to_browser_, POLLOUT, 0};
      int wait = ms_until(until);
      if (wait == 0) {
        error_ = timeout_text("the browser to read a command", until);
        ok = false;
        break;
      }
      ::poll(&p, 1, wait);
      continue;
    }
    if (n < 0 && errno == EPIPE && !already_pending) {
      timespec zero{0, 0};
      ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    error_ = "the browser closed the connection";
    ok = false;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Takes the next NUL-terminated message from buffer_, reading more only when no whole one is
// there. With {"id":1}, a NUL and {"me buffered, it returns the first 8 bytes as JSON and keeps
// {"me for the next call. A buffered message is returned even when `until` has passed.
std::optional<json> Browser::read_message(Clock::time_point until) {
  while (true) {
    auto nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      json m = json::parse(text, nullptr, false);
      if (m.is_discarded() || !m.is_object()) {
        error_ = "the browser sent a message that is not JSON";
        return std::nullopt;
      }
      return m;
    }
    if (buffer_.size() > kMaxMessage) {
      error_ = "the browser sent an oversized message";
      return std::nullopt;
    }
    int wait = ms_until(until);
    if (wait == 0) {
      // Running out of time leaves error_ empty, unlike the failures; call() and wait_event() use
      // that to choose the timeout text.
      error_.clear();
      return std::nullopt;
    }
    pollfd p{from_browser_, POLLIN, 0};
    int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno != EINTR) {
      error_ = fmt::format("poll: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (pr <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      error_ = "the browser closed the connection";
      return std::nullopt;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = fmt::format("reading from the browser: {}", std::strerror(errno));
      return std::nullopt;
    }
  }
}

std::expected<json, std::string> Browser::call(std::string_view method, json params, std::string_view session,
                                               std::chrono::milliseconds limit) {
  if (closed_) return std::unexpected(std::string("the browser is closed"));
  auto until = std::min(Clock::now() + limit, deadline_);
  // Ids only rise, so a late reply to a call that timed out cannot match a newer one and is
  // skipped below.
  std::int64_t id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = dump_json(msg);
  // NUL ends the message; JSON text escapes control characters, so none appears inside it.
  text.push_back('\0');
  if (!write_all(text, until)) return std::unexpected(error_);
  while (true) {
    auto m = read_message(until);
    if (!m) return std::unexpected(error_.empty() ? timeout_text(method, until) : error_);
    if (m->contains("id")) {
      const auto& mid = (*m)["id"];
      if (!mid.is_number_integer() || mid.get<std::int64_t>() != id) continue;  // a reply we gave up on
      if (auto e = m->find("error"); e != m->end()) {
        std::string detail = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                                 ? (*e)["message"].get<std::string>()
                                 : dump_json(*e);
        return std::unexpected(fmt::format("{} failed: {}", method, detail));
      }
      auto r = m->find("result");
      return r != m->end() ? *r : json::object();
    }
    // Not a reply, so an event: it is kept for a later wait_event, and the oldest is dropped
    // beyond 4096.
    events_.push_back(std::move(*m));
    if (events_.size() > kMaxEvents) events_.pop_front();
  }
}

std::expected<json, std::string> Browser::wait_event(const std::function<bool(const json&)>& match,
                                                     std::chrono::milliseconds limit, std::string_view what) {
  // Searched in order of arrival. A match is taken out, so the same event is not handed out twice.
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (match(*it)) {
      json e = std::move(*it);
      events_.erase(it);
      return e;
    }
  auto until = std::min(Clock::now() + limit, deadline_);
  while (true) {
    auto m = read_message(until);
    if (!m) return std::unexpected(error_.empty() ? timeout_text(what, until) : error_);
    if (m->contains("id")) continue;
    if (match(*m)) return std::move(*m);
    events_.push_back(std::move(*m));
    if (events_.size() > kMaxEvents) events_.pop_front();
  }
}

bool Browser::sleep_for(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  // With 4 s left, a 6 s pause sleeps 4 s and returns false.
  if (until > deadline_) {
    std::this_thread::sleep_until(deadline_);
    return false;
  }
  std::this_thread::sleep_until(until);
  return true;
}

void Browser::close() {
  if (closed_) return;
  // Set first, so a second close(), such as the destructor's, returns at once.
  closed_ = true;
  if (pid_ > 0) {
    // A polite quit first (it lets the browser end its helpers), unless time is up.
    if (!deadline_passed() && to_browser_ >= 0) {
      // Written directly because call() refuses once closed_ is set. The result is ignored, since
      // the kill below follows regardless.
      std::string text = dump_json(json{{"id", next_id_++}, {"method", "Browser.close"}, {"params", json::object()}});
      text.push_back('\0');
      write_all(text, Clock::now() + 500ms);
      auto until = std::min(Clock::now() + 3s, deadline_);
      while (Clock::now() < until) {
        siginfo_t info{};
        // WNOWAIT: the exited browser stays a zombie, so its process group id cannot be reused
        // before the group is killed below.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
          break;
        std::this_thread::sleep_for(20ms);
      }
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaping comes after the group kill, as it frees the pid; the loop repeats a wait that a
    // signal interrupted.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!profile_.empty()) kill_strays(profile_);
    log::debug(log::kRoutes, "browser ended (pid {})", pid_);
    pid_ = -1;
  }
  close_fd(to_browser_);
  close_fd(from_browser_);
  if (!profile_.empty()) {
    // Helpers killed a moment ago may still be letting go of files; try a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Success is judged by the folder being gone; 20 attempts 50 ms apart give about a second
      // before giving up.
      std::error_code ec;
      fs::remove_all(profile_, ec);
      if (!fs::exists(profile_, ec)) break;
      std::this_thread::sleep_for(50ms);
    }
    profile_.clear();
  }
}

}  // namespace drelva::screenshot
