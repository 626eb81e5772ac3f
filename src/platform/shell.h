#pragma once
// Headless stand-in for the desktop window shell: it resolves the application folders, holds
// the managed state, calls the setup hook once, runs the event loop on the main thread until
// SIGINT or SIGTERM, then delivers the exit event. A real web-view shell plugs in behind the
// same interface (setup hook, run-event handler, command handler, opener).
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace drelva::platform {

inline constexpr const char* kAppIdentifier = "com.drelva.app";
inline constexpr const char* kLegacyIdentifier = "app.drelva.desktop";

// $HOME, falling back to $USERPROFILE; empty when neither is set.
std::filesystem::path home_dir();

// Per-application data and configuration folders (macOS: both under
// ~/Library/Application Support/<identifier>; Linux: XDG data and config homes).
std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier = kAppIdentifier);
std::expected<std::filesystem::path, std::string> app_config_dir(const std::string& identifier = kAppIdentifier);

enum class RunEvent { Ready, ExitRequested, Exit };

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (and the threads it starts later), so
// only Shell::run sees them. Called first thing at start-up: a quit signal that arrives before the
// event loop then waits for it, or ends the process at once while the setup hook runs.
void block_quit_signals();

// The reply of a desktop command: JSON on success, one message text on failure. Ordered, so a
// reply keeps its member order from the command to the caller.
using CommandReply = std::expected<ojson, std::string>;

// Where a command that makes a long text result (an export) writes it as it makes it, when its
// caller gives one (the command channel: the saved file or the reply), instead of holding it
// whole: the command hands on its text in pieces, in order, and answers null. A piece it can't
// take (the file can't be written, the caller went away) is refused with the reason, and the
// command stops.
class TextOutput {
 public:
  virtual std::expected<void, std::string> write(std::string_view piece) = 0;

 protected:
  ~TextOutput() = default;
};

class Shell {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;
  using RunEventHandler = std::function<void(Shell&, RunEvent)>;
  using CommandHandler =
      std::function<CommandReply(Shell&, const std::string& name, const json& args, TextOutput* output)>;

  Shell& setup(SetupHook h);
  Shell& on_run_event(RunEventHandler h);
  Shell& invoke_handler(CommandHandler h);

  // Managed state: one value of each type, shared.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    managed_.push_back({typeid(T).name(), std::static_pointer_cast<void>(value)});
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    for (const auto& m : managed_)
      if (m.type == typeid(T).name()) return std::static_pointer_cast<T>(m.value);
    return nullptr;
  }

  // Runs the setup hook, then waits for SIGINT/SIGTERM (or request_exit), then delivers the exit
  // event. Returns the process exit status; a failing setup hook ends with status 1. A quit
  // signal while the setup hook runs ends the process at once with status 0 (nothing runs yet
  // that a stop would end; a hook that blocks on a file would otherwise hold it for good).
  int run();
  // Called by the setup hook before it starts work a stop must wait for (a thread): a quit signal
  // from then on goes to the normal stop instead of ending the process at once.
  void setup_starts_work() { setup_started_work_.store(true); }
  // Asks the event loop to end (as if the user quit).
  void request_exit();

  // Calls the command handler as the web view would; `output` as TextOutput says.
  CommandReply invoke(const std::string& name, const json& args, TextOutput* output = nullptr);

  // Opens a URL or file with the system's opener, or the program DRELVA_OPENER names (an argument
  // vector, never a shell line).
  static std::expected<void, std::string> open(const std::string& url_or_path);

 private:
  struct Managed {
    std::string type;
    std::shared_ptr<void> value;
  };
  SetupHook setup_;
  RunEventHandler run_event_;
  CommandHandler command_;
  std::vector<Managed> managed_;
  std::atomic<bool> setup_started_work_{false};
};

}  // namespace drelva::platform
