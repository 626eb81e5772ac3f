#pragma once
// The workspace registry's owner: new entries and their names' rules, saving workspaces.json, its
// repair at start-up and the clean-up of unfinished imports. What other layers only read of it is
// in domain/workspace_registry.h. Errors are BadRequest with the text a desktop command shows; a
// file that cannot be written is an internal error.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/workspace_registry.h"
#include "util/json.h"

namespace drelva {

WorkspaceEntry default_workspace_entry();
Registry default_registry();

Result<std::string> validate_workspace_name(std::string_view name);
Status ensure_unique_workspace_name(const std::vector<WorkspaceEntry>& entries, std::string_view name,
                                    std::optional<std::string_view> skip_id);

ojson registry_to_json(const Registry& r);
std::string encode_registry_reply(const Registry& r);

Status save_registry(const Registry& r, const std::filesystem::path& data_dir);

// Moves workspaces.json aside under the first free name of workspaces.json.invalid,
// workspaces.json.invalid.2, ...; an earlier copy is never replaced. Returns the name used.
Result<std::filesystem::path> keep_invalid_registry(const std::filesystem::path& data_dir);

// "{name} ({n})" from n = 2 until no entry has the name in any ASCII letter case.
std::string free_workspace_name(const std::vector<WorkspaceEntry>& entries, const std::string& name);

inline constexpr const char* kRecoveredWorkspaceName = "Recovered workspace";

// What a start did with a workspaces.json that it couldn't read.
struct RegistryRecovery {
  std::string problem;                  // why the file didn't read, to follow "it": "is not JSON from line 1, column 4"
  std::optional<std::filesystem::path> kept;  // where it went, or nullopt with `keep_failure`
  std::string keep_failure;
  std::vector<WorkspaceEntry> recovered;  // the other workspaces put back, in registry order
};

// An entry of a workspaces.json that read, taken out at the start: it named a workspace an
// earlier entry names (`first`, the entry kept), or its id is no workspace id (`first` nullopt).
struct DroppedRegistryEntry {
  WorkspaceEntry entry;
  std::optional<WorkspaceEntry> first;
};

// What a start changed of workspaces.json, for its start-up lines.
struct RegistryStartup {
  std::optional<RegistryRecovery> recovery;
  std::vector<DroppedRegistryEntry> dropped;
};

// Loads, repairs and saves workspaces.json (mode 0600) at start-up. The file is read only when it
// is a regular file of at most kMaxRegistryBytes (read_regular_file: a FIFO or a device put in
// its place neither blocks the start nor fills its memory). One that doesn't read is kept aside
// (keep_invalid_registry) and the new registry names every workspace folder under workspaces/
// that holds a data.db (recover_registry), so no workspace is hidden. Of one that reads, an entry
// whose id is no workspace id, or that names a workspace again, is dropped (the first entry of
// an id stays). Kept copies not yet noted are read once and noted (KeptRegistryCopy). `told`,
// when given, is told what was done.
Registry load_registry_at_startup(const std::filesystem::path& data_dir, RegistryStartup* told = nullptr);

// A registry for a data folder whose workspaces.json didn't read (`damaged`, its text): the
// default workspace and each folder workspaces/ID (ID a UUID) holding a data.db. Names, creation
// times, demo marks and the active id come from whatever parts of `damaged` still read, in its
// order; a folder it doesn't name is "Recovered workspace", made unique as names are.
Registry recover_registry(const std::filesystem::path& data_dir, std::string_view damaged);

// An import, and create_workspace alike, builds its workspace under workspaces/.importing-ID
// and renames it to workspaces/ID just before the registry names it; the marker file inside
// stays until the registry is saved, so a crash between the rename and the save is
// recognisable too.
inline constexpr std::string_view kImportingPrefix = ".importing-";
inline constexpr const char* kImportPendingMarker = ".import-pending";

// An import or create of this process holds a claim on its id while it builds and moves its
// folder, so the clean-up below leaves that folder alone. Only the claim tells: a folder's time
// can't (a clock set back, a copy from another machine).
class StagingClaim {
 public:
  explicit StagingClaim(std::string id);
  ~StagingClaim();
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;

 private:
  std::string id_;
};

// At start: removes what imports and creates killed mid-way left under workspaces/ - staging
// folders, and renamed folders still marked pending that no registry entry names - unless this
// process claims them (one process runs per data folder, desktop/instance_lock.h). A folder the
// registry names, or a kept workspaces.json.invalid* copy named (`registry.kept_copies`), is never
// removed (a named one only loses its marker). Returns the folders removed.
std::vector<std::filesystem::path> remove_import_leftovers(const std::filesystem::path& data_dir,
                                                           const Registry& registry);

}  // namespace drelva
