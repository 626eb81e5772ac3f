#pragma once
// What the export and import commands do inside a workspace's database, given the database, the
// user acting and the file read: the commands themselves, which find the open workspace, check
// the sign-in and keep the registry, are desktop/transfer_commands.h. Errors are AppError texts
// the commands pass on unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange/workspace_file.h"
#include "util/json.h"

namespace drelva {
namespace db {
class Pool;
}

namespace exchange {

// The folder `folder_id` with everything below it as the export file's text (a JSON string);
// NotFound "That folder no longer exists." when there is no such folder.
Result<ojson> export_folder_text(const db::Pool& pool, std::string_view user, std::string_view folder_id);
// The same text handed to `sink` as it is written (write_folder_tree).
Status write_folder_export(const db::Pool& pool, std::string_view user, std::string_view folder_id,
                           const ExportSink& sink);

// Adds `folders` below `parent_id` (the top level when absent), made by `user`; NotFound "That
// folder no longer exists." when the parent is gone.
Status import_folders(const db::Pool& pool, std::string_view user, const std::vector<FolderFile>& folders,
                      const std::optional<std::string>& parent_id);

// Creates the database `db_file` of a new workspace and fills it with `folders`, made by its
// guest. The database is closed when this returns, so its folder can be moved.
Status fill_new_workspace_db(const std::filesystem::path& db_file, const std::vector<FolderFile>& folders,
                             bool pages_read_only);

}  // namespace exchange
}  // namespace drelva
