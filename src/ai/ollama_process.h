#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace drelva {

// The Ollama server child the application started, if any. One per process. `mutex` guards the
// slot and is held only for a check, an insertion or a removal; `install_mutex` serialises the
// install and start sequences (held across the download and the start probe).
struct OllamaProcess {
  std::mutex mutex;
  std::optional<pid_t> child;  // the leader of the server's own process group
  std::mutex install_mutex;
};
using OllamaProcessHandle = std::shared_ptr<OllamaProcess>;

// Locks the slot. std::mutex cannot be poisoned, so this never fails.
inline std::unique_lock<std::mutex> lock_ollama_process(OllamaProcess& p) { return std::unique_lock(p.mutex); }

// Kills the child's process group and reaps the child, leaving the slot empty; errors are ignored.
void kill_ollama_child(OllamaProcess& p);

}  // namespace drelva
