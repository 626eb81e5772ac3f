#include "desktop/demo_commands.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.h"
#include "desktop/activation.h"
#include "desktop/transfer_commands.h"
#include "domain/state.h"
#include "exchange/demos.h"

namespace drelva {

namespace fs = std::filesystem;

namespace {

// One lock per demo (and data folder), so two opens of one demo never import it twice. The
// entries go once nobody holds them.
std::shared_ptr<std::mutex> open_lock_for(const Backend& backend, std::string_view id) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  auto& slot = locks[backend.data_dir.string() + '\n' + std::string(id)];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// The registry reply with the already opened demo workspace `workspace_id` active.
Result<ojson> reopen(Backend& backend, const std::string& workspace_id) {
  TRY(activate_workspace(backend, workspace_id));
  std::lock_guard lock(backend.registry_mutex);
  return registry_to_json(backend.registry);
}

// After a failed import: when it got as far as registering the workspace, the entry is taken
// out again (and saved), the workspace before it is opened again if the new one went live, and
// its folder is removed. A failure before the registry step left nothing to undo.
void undo_failed_open(Backend& backend, std::string_view demo_id, const std::string& previous_active) {
  std::string made;
  {
    std::lock_guard lock(backend.registry_mutex);
    const WorkspaceEntry* entry = backend.registry.find_demo(demo_id);
    if (!entry) return;
    made = entry->id;
    backend.registry.remove(made);
    if (backend.registry.active == made) backend.registry.active = previous_active;
    if (auto saved = save_registry(backend.registry, backend.data_dir); !saved)
      log::warn(log::kWorkspaces, "couldn't save the registry after a failed demo open: {}", saved.error().message());
  }
  if (auto state = current_workspace_state(backend); state && state->workspace_id == made) {
    if (auto back = activate_workspace(backend, previous_active); !back)
      log::warn(log::kWorkspaces, "couldn't open workspace {} again: {}", previous_active, back.error().message());
  }
  auto dir = workspace_dir(backend.data_dir, made);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir->string(), ec.message());
}

}  // namespace

Result<ojson> open_demo(Backend& backend, std::string_view id) {
  auto serial = open_lock_for(backend, id);
  std::lock_guard open_lock(*serial);

  std::string previous_active;
  std::optional<std::string> opened_before;
  {
    std::lock_guard lock(backend.registry_mutex);
    previous_active = backend.registry.active;
    if (const WorkspaceEntry* entry = backend.registry.find_demo(id)) opened_before = entry->id;
  }
  if (opened_before) return reopen(backend, *opened_before);

  auto fetched = TRY(exchange::fetch_demo(id));
  auto reply = import_workspace_file(backend, "Demo: " + fetched.demo.name, fetched.file.folders, std::string(id));
  if (!reply) undo_failed_open(backend, id, previous_active);
  return reply;
}

}  // namespace drelva
