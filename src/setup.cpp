/*
 * Builds the state the backend works on and starts the thread that serves it. setup_app creates
 * the two directories first, since build_backend loads from them, then registers the backend with
 * the shell and launches the task. Errors come back as text, and a failure before the launch
 * leaves no thread running.
 */
#include "setup.h"

#include <system_error>

#include "activation.h"
#include "log.h"
#include "secrets.h"

namespace drelva {
namespace fs = std::filesystem;

std::expected<std::shared_ptr<Backend>, std::string> build_backend(const fs::path& data_dir,
                                                                   const fs::path& config_dir,
                                                                   OllamaProcessHandle ollama) {
  auto b = std::make_shared<Backend>();
  b->data_dir = data_dir;
  b->config_dir = config_dir;
  b->ollama_dir = data_dir / "ollama";
  b->sync_config = load_sync_config(config_dir);
  b->registry = load_registry_at_startup(data_dir);
  // A handle passed in is shared with its owner; without one the backend gets an object of its
  // own.
  b->ollama_process = ollama ? ollama : std::make_shared<OllamaProcess>();
  b->dictation = std::make_shared<DictationState>();
  b->dictation->models_dir = data_dir / "whisper";
  auto secrets = load_or_create_secrets(config_dir);
  // Failing secrets end the build, and the half-filled backend is released with `b`.
  if (!secrets) return std::unexpected(secrets.error());
  b->secrets = std::make_shared<const Secrets>(std::move(*secrets));
  return b;
}

std::expected<void, std::string> setup_app(platform::Shell& shell) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(std::string("failed to resolve app data dir"));
  // A directory that already exists is no error here.
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(std::string("failed to create app data dir"));
  auto config_dir = platform::app_config_dir();
  if (!config_dir) return std::unexpected(std::string("failed to resolve app config dir"));
  fs::create_directories(*config_dir, ec);
  if (ec) return std::unexpected(std::string("failed to create app config dir"));

  auto backend = build_backend(*data_dir, *config_dir, shell.state<OllamaProcess>());
  if (!backend) return std::unexpected(backend.error());
  shell.manage<Backend>(*backend);
  // The shell outlives the backend task, which exit stops and joins.
  (*backend)->run_command = [&shell](const std::string& name, const json& args) { return shell.invoke(name, args); };

  // The backend task opens the workspace and serves; nothing waits for it.
  auto task = std::make_shared<BackendTask>();
  // The lambda holds its own reference to the backend. An exception leaving a thread ends the
  // whole process, so both handlers turn it into a log entry.
  task->thread = std::jthread([b = *backend](std::stop_token st) {
    try {
      run_backend_server(*b, st);
    } catch (const std::exception& e) {
      log::error(log::kRoot, "backend task failed: {}", e.what());
    } catch (...) {
      log::error(log::kRoot, "backend task failed");
    }
  });
  // The shell's reference keeps the thread going: destroying a jthread requests a stop and waits
  // for it to end.
  shell.manage<BackendTask>(task);
  return {};
}

}  // namespace drelva
