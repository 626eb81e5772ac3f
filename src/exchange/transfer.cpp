/*
 * Prepares what the folder-tree functions need and leaves the reading and inserting of trees to
 * them. Both exports first look up the folder's name, which also proves that the folder exists.
 * Both imports end in insert_workspace_tree and differ in the parent, the acting user and the
 * read-only choice.
 */
#include "exchange/transfer.h"

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "exchange/folder_tree.h"
#include "util/crash_point.h"

namespace drelva::exchange {

namespace {

// The name the file gives the folder; NotFound when there is no such folder.
Result<std::string> folder_name(const db::Pool& pool, std::string_view folder_id) {
  auto conn = TRY(pool.get());
  auto name = TRY(db::query_opt(conn.db(), "SELECT name FROM folders WHERE id = $1",
                                [](const db::Row& r) { return r.text("name"); }, folder_id));
  if (!name) return fail(AppError::not_found(kFolderGoneMessage));
  return std::move(*name);
}

}  // namespace

Result<ojson> export_folder_text(const db::Pool& pool, std::string_view user, std::string_view folder_id) {
  auto name = TRY(folder_name(pool, folder_id));
  return ojson(TRY(export_folder_tree(pool, user, std::string(folder_id), std::move(name))));
}

Status write_folder_export(const db::Pool& pool, std::string_view user, std::string_view folder_id,
                           const ExportSink& sink) {
  // Looked up before the tree is written, so a missing folder fails with nothing handed to `sink`.
  auto name = TRY(folder_name(pool, folder_id));
  return write_folder_tree(pool, user, std::string(folder_id), std::move(name), sink);
}

Status import_folders(const db::Pool& pool, std::string_view user, const std::vector<FolderFile>& folders,
                      const std::optional<std::string>& parent_id) {
  // False is the pages_read_only choice, which only fill_new_workspace_db leaves to its caller.
  return insert_workspace_tree(pool, folders, parent_id, user, false);
}

Status fill_new_workspace_db(const std::filesystem::path& db_file, const std::vector<FolderFile>& folders,
                             bool pages_read_only) {
  auto pool = TRY(db::open_workspace_db(db_file));
  crash_point("import-created");
  // Declared outside the block so the id outlives the connection, whose scope ends before the
  // insert gets the same pool.
  std::string guest;
  {
    auto conn = TRY(pool->get());
    guest = TRY(db::query_one(conn.db(), "SELECT id FROM users WHERE username = $1",
                              [](const db::Row& r) { return r.text("id"); }, db::kGuestUsername));
  }
  // No parent: the folders land at the top level.
  return insert_workspace_tree(*pool, folders, std::nullopt, guest, pages_read_only);
}

}  // namespace drelva::exchange
