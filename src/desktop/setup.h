#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend.h"
#include "desktop/workspaces.h"
#include "platform/shell.h"

namespace drelva {

// Builds the Backend: folders, sync.toml, workspaces.json, secrets. Exposed for tests, which
// pass the folders explicitly.
// `startup`, when given, is told what the start changed of workspaces.json (one that didn't read,
// entries dropped).
std::expected<std::shared_ptr<Backend>, std::string> build_backend(
    const std::filesystem::path& data_dir, const std::filesystem::path& config_dir, OllamaProcessHandle ollama,
    RegistryStartup* startup = nullptr);

// The setup hook: resolves and creates the folders, builds and manages the Backend, and starts
// the backend task.
std::expected<void, std::string> setup_app(platform::Shell& shell);

// Holds the backend task's thread so exit can stop it.
struct BackendTask {
  std::jthread thread;
};

}  // namespace drelva
