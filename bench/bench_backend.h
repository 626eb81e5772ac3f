#pragma once
// The backend the HTTP benchmarks serve from: a data and configuration folder under `root`,
// fixed secrets and the default registry, as the application's start-up would make them.
#include <filesystem>
#include <memory>

#include "ai/ollama_process.h"
#include "desktop/backend.h"
#include "dictation/state.h"
#include "desktop/secrets.h"
#include "desktop/workspaces.h"

namespace drelva::bench {

inline std::shared_ptr<Backend> bench_backend(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "config");
  auto backend = std::make_shared<Backend>();
  backend->data_dir = root / "data";
  backend->config_dir = root / "config";
  backend->ollama_dir = backend->data_dir / "ollama";
  backend->ollama_process = std::make_shared<OllamaProcess>();
  backend->dictation = std::make_shared<DictationState>();
  auto secrets = std::make_shared<Secrets>();
  secrets->jwt_secret = "bench-secret";
  secrets->api_key_secret = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  backend->secrets = secrets;
  backend->registry = default_registry();
  (void)save_registry(backend->registry, backend->data_dir);
  return backend;
}

}  // namespace drelva::bench
