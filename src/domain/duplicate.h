#pragma once
// Copying pages and widgets, within one workspace database and from one workspace into another.
// These hold the copying rules only: callers check access, choose the target and own the
// transaction, so a failed copy leaves nothing behind once the caller drops it. Nothing here
// commits.
//
// A copy is a private, unshared, writable page created by the given user, with its widgets in
// their order and the texts of text and rich-text widgets (content and rich-text JSON, never the
// collaborative state). Ratings, tags, comments, grants, text versions and chat histories are
// never copied; a copied AI-chat widget gets a fresh empty chat session of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/widgets.h"

namespace drelva {

struct AppState;
struct Folder;        // row record of `folders`
struct Page;          // row record of `pages`
struct PageResponse;  // a page as one user sees it
struct Text;          // row record of `texts`

namespace db {
class Pool;
class Tx;
}  // namespace db

// Copies a page of the same database into `folder_id`. A missing source is the database's
// no-row error (404 "resource not found"). Returns the new page row.
Result<Page> duplicate_page(db::Tx& tx, std::string_view page_id, std::string_view folder_id,
                            std::string_view creator_id);

// Copies one widget row onto `page_id` at `order_index`, with its text when it has one.
Result<Widget> duplicate_widget(db::Tx& tx, const Widget& source, std::string_view page_id,
                                std::int64_t order_index);

// Copies a page of the `source` workspace into `folder_id` of the workspace `target` is open on.
// NotFound "page not found" when the source has no such page. Returns the new page's id.
Result<std::string> copy_page_into_folder(const db::Pool& source, std::string_view page_id, db::Tx& target,
                                          std::string_view folder_id, std::string_view creator_id);

// Inserts a copy of a widget read from another workspace onto `page_id`. A text or rich-text
// widget always gets a text row: `text`'s content and JSON, or empty content when `text` is null.
// `time` goes into every timestamp written. Returns the new widget's id.
Result<std::string> copy_widget_into_page(db::Tx& target, std::string_view page_id, const Widget& widget,
                                          const Text* text, std::int64_t order_index, std::string_view time);

// ---- folders (shared by the folder route and the cross-workspace copy command) ----

// One folder of a subtree copy: the source row, the copy's new id and its parent.
struct FolderCopy {
  const Folder* source;
  std::string new_id;
  std::optional<std::string> parent_id;
};
struct FolderCopyPlan {
  std::vector<FolderCopy> folders;  // the top folder first, every parent before its children
  bool looped = false;              // the stored tree leads back to the top folder
  std::size_t levels = 0;           // the copy's depth, the top folder counting one
};
// Plans the copy of `top` and its subtree, read from `all` (every folder of the source) before
// anything is written: each folder is copied once, so a copy placed inside the source's own
// subtree is never copied again and a stored cycle ends the walk. The top copy goes under
// `parent_id`. `top` must point into `all`.
FolderCopyPlan plan_folder_copy(const std::vector<Folder>& all, const Folder& top,
                                const std::optional<std::string>& parent_id);

// Inserts the copy of one planned folder (name and colour of the source, `time` as both times).
Status insert_folder_copy(SQLite::Database& db, const FolderCopy& copy, std::string_view time);

// ---- operations with their checks (what the routes and the tools call) ----

// POST /api/widgets/:id/duplicate: read access on the widget's page, write access on the target;
// NotFound "page not found" for a missing target. The copy goes to the end of the target page.
Result<Widget> duplicate_widget_to_page(const AppState& state, const Claims& user, std::string_view widget_id,
                                        const std::string& page_id);

// POST /api/pages/:id/duplicate: read access on the page; NotFound "folder not found".
Result<PageResponse> duplicate_page_to_folder(const db::Pool& pool, std::string_view page_id,
                                              const std::string& folder_id, std::string_view user_id);

// POST /api/folders/:id/duplicate: the folder, its subfolders and their pages, into `parent_id`
// (top level when absent). Needs read access on every page inside. Returns the top copy.
Result<Folder> duplicate_folder_tree(const db::Pool& pool, std::string_view folder_id,
                                     const std::optional<std::string>& parent_id, std::string_view user_id);

}  // namespace drelva
