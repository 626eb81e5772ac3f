#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace drelva {

// The Ollama server child the application started, if any. One per process.
struct OllamaProcess {
  std::mutex mutex;
  std::optional<pid_t> child;
};
using OllamaProcessHandle = std::shared_ptr<OllamaProcess>;

// Locks the slot. std::mutex cannot be poisoned, so this never fails.
inline std::unique_lock<std::mutex> lock_ollama_process(OllamaProcess& p) { return std::unique_lock(p.mutex); }

// Kills and reaps the child, leaving the slot empty; errors are ignored.
void kill_ollama_child(OllamaProcess& p);

}  // namespace drelva
