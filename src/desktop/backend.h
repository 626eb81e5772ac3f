#pragma once
// The process-wide object the shell manages: folders, sync configuration, the workspace
// registry, and the slots that workspace activation swaps.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <atomic>

#include "ai/ollama_process.h"
#include "dictation/state.h"
#include "sync/sync_config.h"
#include "desktop/workspaces.h"
#include "platform/shell.h"

namespace drelva {

struct AppState;
namespace http {
class Router;
}
class Secrets;
class InstanceLock;

struct Backend {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path ollama_dir;
  SyncConfig sync_config;
  OllamaProcessHandle ollama_process;
  DictationHandle dictation;
  std::shared_ptr<const Secrets> secrets;

  // The current workspace router; requests copy the pointer under a shared lock and finish
  // on the router they started with.
  mutable std::shared_mutex router_mutex;
  std::shared_ptr<const http::Router> router;

  // The registry lock: held by a workspace command from its first read to the end of its save.
  mutable std::mutex registry_mutex;
  Registry registry;

  mutable std::shared_mutex state_mutex;
  std::shared_ptr<const AppState> state;
  std::shared_ptr<const AppState> previous_state;

  std::mutex sync_task_mutex;
  std::optional<std::jthread> sync_task;

  // Serialises whole activations, so two switches at once cannot leave one workspace's router
  // with another's state.
  std::mutex activation_mutex;

  // Runs a desktop command as the window shell does (the command channel's way in), a long text
  // result written to `output` when given (platform::TextOutput); set by the setup hook. Without
  // it the backend task opens no command channel.
  std::function<platform::CommandReply(const std::string& name, const nlohmann::json& args,
                                       platform::TextOutput* output)>
      run_command;

  // Set while the backend task waits for a first workspace (none could be opened at the start):
  // the first activation that succeeds takes it and runs it, binding the port.
  std::mutex pending_bind_mutex;
  std::function<void()> pending_bind;

  // Held for the life of the application (one per data folder); null in tests.
  std::shared_ptr<InstanceLock> instance_lock;

  // The port the server is bound to, 0 until it is.
  std::atomic<unsigned short> bound_port{0};

  // Set by the stop when requests were still in their handlers once its time ran out: their
  // threads still use the process's state, so the process ends without destroying it.
  std::atomic<bool> requests_left_running{false};
};

// The open workspace's state, or null when none is open yet.
std::shared_ptr<const AppState> current_workspace_state(const Backend& b);

}  // namespace drelva
