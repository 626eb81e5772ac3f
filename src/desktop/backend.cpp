/*
 * Copies the state pointer under a shared lock for callers.
 */
#include "desktop/backend.h"

namespace drelva {

std::shared_ptr<const AppState> current_workspace_state(const Backend& b) {
  std::shared_lock lock(b.state_mutex);
  return b.state;
}

}  // namespace drelva
