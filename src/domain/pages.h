#pragma once
// Folders and pages: the operations the HTTP routes, the MCP tools and the copy commands share.
// Each takes plain values (the workspace pool, ids, the acting user's id), never a request, so
// every caller gets the same checks and messages. What checks the tree before writing it (a
// folder's create, move and delete, a page's create in and move into a folder) checks and writes
// in one BEGIN IMMEDIATE transaction: a check made before another writer's commit could let two
// moves at once store a loop of parents, or a chain past kMaxFolderDepth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/claims.h"
#include "base/error.h"
#include "domain/folder_walk.h"
#include "util/json.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace drelva {

struct AppState;
struct Page;          // row record of `pages`
struct Folder;        // row record of `folders`
struct PageResponse;  // a page as one user sees it

namespace db {
class Pool;
}  // namespace db

// A page leaf of the folder tree: `id`, `name`, `access_level`, `color`, `icon`.
struct PageSummary {
  std::string id;
  std::string name;
  std::string access_level;  // "read" or "write"
  std::optional<std::string> color;
  std::optional<std::string> icon;

  bool operator==(const PageSummary&) const = default;
};

// One folder of the tree: `id`, `name`, `parent_id`, `color`, `pages`, `children`.
struct FolderNode {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::vector<PageSummary> pages;
  std::vector<FolderNode> children;
};

// `id`, `name`, `parent_id`, `color`, `created_at`, `updated_at`; absent values as null.
ojson folder_json(const Folder& f);
ojson to_json(const PageSummary& p);
ojson to_json(const FolderNode& n);
ojson to_json(const std::vector<FolderNode>& nodes);

// ---- folders ----

// "SELECT * FROM folders WHERE id = $1"; NotFound "folder not found".
Result<Folder> load_folder(SQLite::Database& db, std::string_view folder_id);
Result<Folder> load_folder(const db::Pool& pool, std::string_view folder_id);

// Creates a folder. BadRequest "name is required" for a blank name (stored as sent otherwise);
// NotFound "folder not found" for a missing parent; BadRequest kFolderDepthMessage under a
// parent already kMaxFolderDepth levels down. The colour is not validated.
Result<Folder> insert_folder(const db::Pool& pool, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color);

// The top-level folders of the tree as `user_id` sees it: folders and pages by name, only the
// pages the user may open, folders whose subtree has pages but none the user may open left out.
// Three whole-table reads; no query per folder or page.
Result<std::vector<FolderNode>> build_folder_tree(const db::Pool& pool, std::string_view user_id);
// The same tree as dump_json(to_json(build_folder_tree(...))) writes it, byte for byte, written
// straight from the rows (the folder tree route).
Result<std::string> folder_tree_json(const db::Pool& pool, std::string_view user_id);

// The folder's id followed by its descendants, breadth first. A folder met twice (a cycle in the
// stored tree) is not walked again.
Result<std::vector<std::string>> subtree_folder_ids(SQLite::Database& db, std::string_view folder_id);

// Inserts the folder row as given.
Status insert_folder_row(SQLite::Database& db, const Folder& folder);

// PUT /api/folders/:id: each member absent (unchanged), null (cleared, not for the name) or set.
struct FolderChange {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> parent_id;
  std::optional<std::optional<std::string>> color;
};
// BadRequest "name cannot be empty", "cannot move a folder into its own descendant", "parent
// folder not found" (also for a stored chain of parents that loops), kFolderDepthMessage when
// the folder and its sub-folders would reach past kMaxFolderDepth levels under the new parent.
Result<Folder> update_folder_fields(const db::Pool& pool, std::string_view folder_id, const FolderChange& change);

// Deletes the folder, its subfolders and their pages. Conflict when it is not empty and `force`
// is false; Forbidden "only the page's creator can do this" when a page inside is another user's.
Status delete_folder_tree(const db::Pool& pool, std::string_view folder_id, std::string_view user_id, bool force);

// Whether a folder row exists.
Result<bool> folder_exists(SQLite::Database& db, std::string_view folder_id);

// Folder chains are capped at kMaxFolderDepth (domain/folder_walk.h), so the export file
// carries every workspace. BadRequest kFolderDepthMessage when `levels` levels of folders put
// under `parent_id` (nullopt: at the top level) would make a longer chain.
inline constexpr const char* kFolderDepthMessage = "folders can be nested at most 250 levels deep";
static_assert(kMaxFolderDepth == 250, "kFolderDepthMessage names the limit");
Status check_folder_depth(SQLite::Database& db, const std::optional<std::string>& parent_id, std::size_t levels);
// The folder's level, counted up its chain of parents (1 for a top-level folder, 0 for none); a
// chain that loops is counted until it passes kMaxFolderDepth.
Result<std::size_t> folder_level(SQLite::Database& db, std::string_view folder_id);

// ---- pages ----

// Whether a page row exists.
Result<bool> page_exists(SQLite::Database& db, std::string_view page_id);

// "SELECT * FROM pages WHERE id = $1"; NotFound "page not found". No access check.
Result<Page> fetch_page(const db::Pool& pool, std::string_view page_id);

// The PageResponse of a page row for a user (creator name, the user's access level).
Result<PageResponse> page_response(const db::Pool& pool, const Page& page, std::string_view user_id);

// fetch_page, read access for the user, then page_response.
Result<PageResponse> load_page(const db::Pool& pool, std::string_view page_id, std::string_view user_id);

// Creates a private page owned by `creator_id` in an existing folder, with its first widget
// ("Rich Text", richtext, order 0, 4 by 3) and that widget's empty text, in one transaction.
// BadRequest "name is required"; NotFound "folder not found".
Result<PageResponse> create_page_with_text(const db::Pool& pool, std::string_view folder_id,
                                           std::string_view creator_id, const std::string& name,
                                           const std::optional<std::string>& color,
                                           const std::optional<std::string>& icon);

// The folder's pages by name that the user may open (as creator or through a grant).
Result<std::vector<PageResponse>> list_folder_pages(const db::Pool& pool, std::string_view folder_id,
                                                    std::string_view user_id);

// Changes of a page the user may write ("page not found" before the access check), each giving
// the page as the user sees it. BadRequest "name cannot be empty" for a blank name.
Result<PageResponse> rename_page_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                    const std::string& name);
Result<PageResponse> move_page_to_folder(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                         const std::string& folder_id);
Result<PageResponse> set_page_read_only_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                           bool read_only);
Result<PageResponse> set_page_appearance_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                            const std::optional<std::string>& color,
                                            const std::optional<std::string>& icon);
// Only the creator: "private" or "public", else BadRequest.
Result<PageResponse> set_page_visibility_to(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                            const std::string& visibility);
// Only the creator deletes a page (its widgets and texts go by cascade).
Status delete_page_row(const db::Pool& pool, std::string_view page_id, std::string_view user_id);

// The same operations as the signed-in user of a workspace state (what the MCP tools hold).
Result<Folder> insert_folder(const AppState& state, const Claims& user, const std::string& name,
                             const std::optional<std::string>& parent_id, const std::optional<std::string>& color);
Result<std::vector<FolderNode>> build_folder_tree(const AppState& state, const Claims& user);
Result<PageResponse> load_page(const AppState& state, const Claims& user, std::string_view page_id);
Result<PageResponse> create_page_with_text(const AppState& state, const Claims& user, std::string_view folder_id,
                                           const std::string& name, const std::optional<std::string>& color = {},
                                           const std::optional<std::string>& icon = {});

}  // namespace drelva
