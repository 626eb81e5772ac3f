#pragma once
// What every layer may read of the workspace registry (workspaces.json): the entries with their
// names, the active id, and where each workspace's files are. It reads and never writes: saving,
// the start-up repair and the names' rules stay with the registry's owner, the desktop process
// (desktop/workspaces.h). Below the accounts, the tools and the routes that look into the other
// workspaces, so it includes nothing above db/ and util/.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drelva {

struct WorkspaceEntry {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> demo;
};

// A kept unreadable copy of the registry (workspaces.json.invalid, workspaces.json.invalid.2, ...),
// read once, when it was kept or first found: the workspace folders it named then, which the
// clean-up of unfinished imports leaves alone. Noted in workspaces.json, so no start reads the
// copy again (it may be large, or no file at all).
struct KeptRegistryCopy {
  std::string file;                  // its name in the data folder
  std::vector<std::string> folders;  // the ids of the folders under workspaces/ it mentions
};

struct Registry {
  std::string active;
  std::vector<WorkspaceEntry> workspaces;
  std::vector<KeptRegistryCopy> kept_copies = {};  // saved with the file, never in a command's reply

  const WorkspaceEntry* find(std::string_view id) const;
  WorkspaceEntry* find(std::string_view id);
  // The workspace opened from the demo `demo_id`, if any.
  const WorkspaceEntry* find_demo(std::string_view demo_id) const;
  // Takes the entry out; false when there was none.
  bool remove(std::string_view id);
};

// Workspace ids that may reach a path: "default" or a UUID.
bool is_valid_workspace_id(std::string_view id);
// The data folder for "default", else workspaces/<id>; refuses any other form of id.
// A refused id is BadRequest with the text a desktop command shows.
Result<std::filesystem::path> workspace_dir(const std::filesystem::path& data_dir, std::string_view id);
Result<std::filesystem::path> workspace_db_path(const std::filesystem::path& data_dir, std::string_view id);
inline constexpr const char* kWorkspaceGoneMessage = "That workspace no longer exists.";

// No registry comes near this size (a thousand workspaces take about 150 KB): a larger
// workspaces.json is not read, so what another program put there costs no memory.
inline constexpr std::size_t kMaxRegistryBytes = std::size_t{16} << 20;

// The registry a workspaces.json text holds. The failure (BadRequest) says what is wrong in the
// user's words, to follow "it": "is not JSON from line 1, column 4", "has no \"workspaces\" list".
// Entries are taken as they are (a start-up repairs them, desktop/workspaces.h); a `kept_copies`
// note that doesn't read counts as none.
Result<Registry> registry_from_json_text(std::string_view text);

// The ids workspaces.json names, "default" first when it names no "default"; only "default"
// when the file is missing or unreadable.
std::vector<std::string> all_workspace_ids(const std::filesystem::path& data_dir);

}  // namespace drelva
