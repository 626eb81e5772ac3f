/*
 * Exports and imports whole workspaces and single folders. The exports and the folder import work
 * on the open workspace and check the session token against its database. A workspace import takes
 * no token: it builds a new workspace in a staging folder, renames it into place, registers it,
 * clears its pending marker and activates it, in that order. The registry is read and changed here
 * under `registry_mutex`, which is not held while the staging database is filled.
 */
#include "desktop/transfer_commands.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "desktop/activation.h"
#include "desktop/workspace_commands.h"
#include "desktop/workspaces.h"
#include "domain/state.h"
#include "exchange/folder_tree.h"
#include "exchange/transfer.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

using exchange::FolderFile;

namespace fs = std::filesystem;

namespace {

Result<std::shared_ptr<const AppState>> open_state(Backend& backend) {
  auto state = current_workspace_state(backend);
  if (!state) return fail(AppError::bad_request(kNotOpenMessage));
  return state;
}

Result<std::string> session_user(const AppState& state, const std::optional<std::string>& token) {
  return verify_target_session(*state.db, state.jwt_secret, token);
}

// The export's pieces, handed to the command's output.
exchange::ExportSink to_output(platform::TextOutput& output) {
  // The sink holds a reference, so it must not outlive `output`. A failed write comes back as an
  // internal error.
  return [&output](std::string_view piece) -> Status {
    TRY_MAP(output.write(piece), AppError::internal);
    return {};
  };
}

// Converts the registry under its mutex, so an import on another thread can't change the list
// halfway through.
ojson registry_reply(Backend& backend) {
  std::lock_guard lock(backend.registry_mutex);
  return registry_to_json(backend.registry);
}

// A failure is only logged, which lets callers on an error path still return the error that
// brought them here.
void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn(log::kWorkspaces, "couldn't remove {}: {}", dir.string(), ec.message());
}

// Makes a fresh staging folder, marked pending, and its filled database; any failure removes the
// folder. The database is closed when this returns, so the folder can move.
Status fill_staging_folder(const fs::path& staging, const std::vector<FolderFile>& folders, bool pages_read_only) {
  std::error_code ec;
  fs::create_directories(staging.parent_path(), ec);
  if (ec)
    return fail(
        AppError::internal(fmt::format("couldn't create {}: {}", staging.parent_path().string(), ec.message())));
  // Unlike `create_directories`, `mkdir` fails when the folder already exists, so the database
  // never goes into someone else's leftovers.
  if (::mkdir(staging.c_str(), 0700) != 0)
    return fail(AppError::internal(fmt::format("couldn't create {}: {}", staging.string(), std::strerror(errno))));
  // The lambda catches the early returns of both steps, so one check below cleans up after either.
  auto filled = [&]() -> Status {
    // The marker goes in before the database and moves along with the folder, so a workspace that
    // was renamed but not yet registered still carries it.
    TRY_MAP(atomic_write(staging / kImportPendingMarker, "", std::nullopt, 0600), AppError::internal);
    return exchange::fill_new_workspace_db(staging / "data.db", folders, pages_read_only);
  }();
  if (!filled) remove_folder(staging);
  return filled;
}

}  // namespace

// Until the registry is saved, a failure removes what was built. A failed activation after that
// returns its error but leaves the new workspace registered.
Result<ojson> import_workspace_file(Backend& backend, std::string_view raw_name, const std::vector<FolderFile>& folders,
                                    const std::optional<std::string>& demo) {
  std::string id = new_uuid();
  std::string name;
  {
    std::lock_guard lock(backend.registry_mutex);
    // A bad name is refused before anything is created on disk.
    name = TRY(validate_workspace_name(raw_name));
  }
  auto dir = TRY(workspace_dir(backend.data_dir, id));
  // Built aside: a crash leaves only a staging folder, which the next start removes.
  fs::path staging = dir.parent_path() / (std::string(kImportingPrefix) + id);
  // Taken before the staging folder exists and held until this function returns.
  StagingClaim claim(id);
  // A workspace with a `demo` value gets read-only pages.
  TRY(fill_staging_folder(staging, folders, demo.has_value()));
  crash_point("import-filled");
  {
    std::lock_guard lock(backend.registry_mutex);
    // Both paths share a parent folder, so this is a plain rename with no copying. It comes before
    // the registration, so the saved registry doesn't name a folder that isn't there yet.
    if (::rename(staging.c_str(), dir.c_str()) != 0) {
      // Copied first, since removing the folder can overwrite `errno`.
      std::string why = std::strerror(errno);
      remove_folder(staging);
      return fail(AppError::internal(fmt::format("couldn't move {} into place: {}", staging.string(), why)));
    }
    sync_folder(dir.parent_path());
    crash_point("import-renamed");
    // Searched again here: another import may have taken the name since the check above.
    backend.registry.workspaces.push_back({id, free_workspace_name(backend.registry.workspaces, name), now_rfc3339(), demo});
    if (auto saved = save_registry(backend.registry, backend.data_dir); !saved) {
      // The entry leaves the list in memory too, or it would name a folder that the next line
      // deletes.
      backend.registry.remove(id);
      remove_folder(dir);
      return std::unexpected(saved.error());
    }
  }
  crash_point("import-registered");
  std::error_code ec;
  // Only now, with the registry saved, is the import no longer pending. A marker that can't be
  // removed doesn't fail the import.
  fs::remove(dir / kImportPendingMarker, ec);
  TRY(activate_workspace(backend, id));
  return registry_reply(backend);
}

// Without `output` the whole tree is the reply; with it the pieces are streamed and the reply is
// null.
Result<ojson> export_workspace(Backend& backend, const std::optional<std::string>& token,
                               platform::TextOutput* output) {
  auto state = TRY(open_state(backend));
  std::string name;
  {
    std::lock_guard lock(backend.registry_mutex);
    // The name stays empty when the registry has no entry for the open workspace.
    if (const auto* entry = backend.registry.find(state->workspace_id)) name = entry->name;
  }
  auto user = TRY(session_user(*state, token));
  if (!output) return ojson(TRY(exchange::export_folder_tree(*state->db, user, std::nullopt, std::move(name))));
  TRY(exchange::write_folder_tree(*state->db, user, std::nullopt, std::move(name), to_output(*output)));
  return ojson(nullptr);
}

// Replies like `export_workspace`: the content itself, or null once it has gone to `output`.
Result<ojson> export_folder(Backend& backend, const std::optional<std::string>& token, std::string_view folder_id,
                            platform::TextOutput* output) {
  auto state = TRY(open_state(backend));
  auto user = TRY(session_user(*state, token));
  if (!output) return exchange::export_folder_text(*state->db, user, folder_id);
  TRY(exchange::write_folder_export(*state->db, user, folder_id, to_output(*output)));
  return ojson(nullptr);
}

Result<ojson> import_workspace(Backend& backend, std::string_view text) {
  auto file = TRY(exchange::parse_workspace_export(text));
  // The name needn't be unique: `import_workspace_file` looks for a free one when it registers the
  // workspace.
  std::string name = is_blank(file.name) ? std::string(kImportedWorkspaceName) : file.name;
  return import_workspace_file(backend, name, file.folders, std::nullopt);
}

Result<ojson> import_folder(Backend& backend, const std::optional<std::string>& token, std::string_view text,
                            const std::optional<std::string>& parent_id) {
  auto state = TRY(open_state(backend));
  // Refused before the text is even read.
  TRY(ensure_not_demo(backend, state->workspace_id));
  // The text is parsed before the session is checked, so a malformed file is reported even with a
  // bad token. The import into the database starts only after both pass.
  auto file = TRY(exchange::parse_workspace_export(text));
  auto user = TRY(session_user(*state, token));
  TRY(exchange::import_folders(*state->db, user, file.folders, parent_id));
  return ojson(nullptr);
}

}  // namespace drelva
