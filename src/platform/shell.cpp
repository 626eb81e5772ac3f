#include "platform/shell.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "util/process.h"

namespace drelva::platform {
namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  return {};
}

namespace {
fs::path xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  auto home = home_dir();
  if (home.empty()) return {};
  return home / fallback;
}
}  // namespace

std::expected<fs::path, std::string> app_data_dir(const std::string& identifier) {
#ifdef __APPLE__
  auto home = home_dir();
  if (home.empty()) return std::unexpected(std::string("no home folder"));
  return home / "Library" / "Application Support" / identifier;
#else
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return std::unexpected(std::string("no home folder"));
  return base / identifier;
#endif
}

std::expected<fs::path, std::string> app_config_dir(const std::string& identifier) {
#ifdef __APPLE__
  return app_data_dir(identifier);
#else
  auto base = xdg("XDG_CONFIG_HOME", ".config");
  if (base.empty()) return std::unexpected(std::string("no home folder"));
  return base / identifier;
#endif
}

Shell& Shell::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}
Shell& Shell::on_run_event(RunEventHandler h) {
  run_event_ = std::move(h);
  return *this;
}
Shell& Shell::invoke_handler(CommandHandler h) {
  command_ = std::move(h);
  return *this;
}

namespace {
sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}
}  // namespace

void block_quit_signals() {
  sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Tells the watch below that the setup returned; blocked in the thread that runs the setup.
constexpr int kSetupDone = SIGUSR2;

// Blocked, a quit signal that comes while the setup runs would wait for the event loop, as long
// as the setup takes (a file that blocks when read, a disk that hangs). This thread takes it
// instead and ends the process there and then, until the setup says it starts work a stop would
// wait for (`started_work`); every file the setup writes goes through a temporary sibling and a
// rename.
class SetupWatch {
 public:
  explicit SetupWatch(const std::atomic<bool>& started_work) : started_work_(started_work) {
    sigset_t done;
    sigemptyset(&done);
    sigaddset(&done, kSetupDone);
    pthread_sigmask(SIG_BLOCK, &done, &before_);
    thread_ = std::thread([this] { watch(); });
  }
  SetupWatch(const SetupWatch&) = delete;
  SetupWatch& operator=(const SetupWatch&) = delete;
  ~SetupWatch() { finish(); }
  // The setup returned: a quit signal taken from now on is the event loop's. Returns it, or 0.
  int finish() {
    if (!thread_.joinable()) return taken_;
    done_.store(true);
    pthread_kill(thread_.native_handle(), kSetupDone);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    return taken_;
  }

 private:
  void watch() {
    sigset_t set = quit_signals();
    sigaddset(&set, kSetupDone);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (sig == kSetupDone) return;
    if (!done_.load() && !started_work_.load()) {
      log::info(log::kRoot, "Drelva stopped before its start ended");
      std::_Exit(0);
    }
    taken_ = sig;
  }

  sigset_t before_{};
  const std::atomic<bool>& started_work_;
  std::atomic<bool> done_{false};
  int taken_ = 0;  // written by the thread before it ends, read after the join
  std::thread thread_;
};

}  // namespace

int Shell::run() {
  // Before any thread starts, so only sigwait below (or the setup's watch) sees the quit signals.
  block_quit_signals();
  sigset_t set = quit_signals();

  int sig = 0;
  if (setup_) {
    SetupWatch watch(setup_started_work_);
    auto r = setup_(*this);
    sig = watch.finish();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  if (run_event_) run_event_(*this, RunEvent::Ready);
  while (sig == 0 && sigwait(&set, &sig) != 0) {
  }
  if (run_event_) run_event_(*this, RunEvent::ExitRequested);
  if (run_event_) run_event_(*this, RunEvent::Exit);
  return 0;
}

void Shell::request_exit() { ::kill(::getpid(), SIGUSR1); }

CommandReply Shell::invoke(const std::string& name, const json& args, TextOutput* output) {
  if (!command_) return std::unexpected(fmt::format("unknown command {}", name));
  return command_(*this, name, args, output);
}

std::expected<void, std::string> Shell::open(const std::string& target) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  // DRELVA_OPENER names another program (tests point it at a recording script).
  if (const char* opener = std::getenv("DRELVA_OPENER"); opener && *opener) program = opener;
  std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  auto env = child_environment();
  auto envp = environ_pointers(env);
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(fmt::format("couldn't start {}: {}", program, std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("{} failed for {}", program, target));
  return {};
}

}  // namespace drelva::platform
