/*
 * Empties the slot first, then kills and reaps the child while still holding the lock.
 */
#include "ai/ollama_process.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace drelva {

void kill_ollama_child(OllamaProcess& p) {
  auto lock = lock_ollama_process(p);
  auto child = p.child;
  p.child.reset();
  if (!child) return;
  // A negative pid addresses the whole group; if that fails, the leader alone is killed.
  if (::kill(-*child, SIGKILL) != 0) ::kill(*child, SIGKILL);
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace drelva
