/*
 * Copies widgets, pages and whole folder trees by inserting new rows under fresh ids. The work is
 * layered: a folder copy calls the page copy for each page, which calls the widget copy for each
 * widget, and the widget copy adds the text or chat session row its kind needs. The lower
 * functions check no access and write through the caller's transaction without committing; the
 * operations at the end check access, open the transaction and commit it. A second pair of
 * functions copies a page out of a pool into a transaction that may belong to another database, so
 * it reads everything before it writes.
 */
#include "domain/duplicate.h"

#include <optional>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.h"
#include "db/query.h"
#include "domain/folder_walk.h"
#include "domain/pages.h"
#include "domain/permissions.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "util/crash_point.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva {

namespace {

// Visibility and shared are literals here, so a copy starts private and unshared whatever its
// source was. The Page that duplicate_page builds by hand must agree with them, since the row is
// not read back.
constexpr const char* kInsertPage =
    "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility, shared, color, icon) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'private', 0, $7, $8)";

constexpr const char* kInsertWidget =
    "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, "
    "background_color, read_only, created_at, updated_at)\n"
    "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";

constexpr const char* kInsertText =
    "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)";

constexpr const char* kSelectPageWidgets = "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index";

// The id, page, position and time come from the arguments and the rest from `w`, so callers can
// pass the source widget unchanged. `time` fills both created_at and updated_at.
Status insert_widget_row(SQLite::Database& db, const std::string& id, std::string_view page_id, const Widget& w,
                         std::int64_t order_index, std::string_view time) {
  TRY(db::exec(db, kInsertWidget, id, page_id, w.name, w.widget_type, order_index, w.column_span, w.row_span,
               w.column_offset, w.data, w.background_color, static_cast<std::int64_t>(w.read_only ? 1 : 0), time,
               time));
  return {};
}

Result<std::vector<std::string>> page_ids_in_folder(SQLite::Database& db, std::string_view folder_id) {
  return db::query_all(db, "SELECT id FROM pages WHERE folder_id = $1", [](const db::Row& r) { return r.text("id"); },
                       folder_id);
}

}  // namespace

// Returns the new widget as built in memory, so each field changed here must match what
// insert_widget_row stores.
Result<Widget> duplicate_widget(db::Tx& tx, const Widget& source, std::string_view page_id,
                                std::int64_t order_index) {
  Widget copy = source;
  copy.id = new_uuid();
  copy.page_id = std::string(page_id);
  copy.order_index = order_index;
  // The insert has no column for this id, so the returned copy must not carry the source's value
  // either.
  copy.remote_widget_id.reset();
  copy.created_at = now_rfc3339();
  copy.updated_at = copy.created_at;
  auto& db = tx.db();
  TRY(insert_widget_row(db, copy.id, page_id, source, order_index, copy.created_at));
  if (is_text_kind(source.widget_type)) {
    struct TextCopy {
      std::string content;
      std::optional<std::string> content_json;
    };
    // A text widget without a texts row is copied without one; copy_widget_into_page differs,
    // writing an empty row in that case.
    auto text = TRY(db::query_opt(
        db, "SELECT * FROM texts WHERE widget_id = $1",
        [](const db::Row& r) { return TextCopy{r.text("content"), r.opt_text("content_json")}; }, source.id));
    if (text) TRY(db::exec(db, kInsertText, copy.id, text->content, text->content_json, copy.created_at, copy.created_at));
  }
  // Only the new id and time are passed on, so the copied chat widget gets its own session and
  // nothing from the source's.
  if (source.widget_type == "aichat") TRY(insert_chat_session(db, copy.id, copy.created_at));
  return copy;
}

// The copy keeps the name, colour and icon, but belongs to `creator_id`, who need not be the
// source's creator. The caller must already have checked access to the page and that the folder
// exists.
Result<Page> duplicate_page(db::Tx& tx, std::string_view page_id, std::string_view folder_id,
                            std::string_view creator_id) {
  auto& db = tx.db();
  auto source = TRY(db::query_one(db, "SELECT * FROM pages WHERE id = $1", read_page, page_id));

  Page copy;
  copy.id = new_uuid();
  copy.folder_id = std::string(folder_id);
  copy.name = source.name;
  copy.creator_id = std::string(creator_id);
  copy.created_at = now_rfc3339();
  copy.updated_at = copy.created_at;
  copy.visibility = "private";
  copy.read_only = 0;
  copy.shared = false;
  copy.color = source.color;
  copy.icon = source.icon;
  TRY(db::exec(db, kInsertPage, copy.id, copy.folder_id, copy.name, copy.creator_id, copy.created_at,
               copy.updated_at, copy.color, copy.icon));

  auto widgets = TRY(db::query_all(db, kSelectPageWidgets, widget_from_row, page_id));
  // Widgets keep their order_index because the new page is empty; adding one to an existing page
  // needs next_order_index instead.
  for (const auto& widget : widgets) TRY(duplicate_widget(tx, widget, copy.id, widget.order_index));
  return copy;
}

// `text` is the widget's already loaded text and may be null; a text widget then gets empty
// content and a null content_json. It is passed in because the source may not be reachable through
// `target`.
Result<std::string> copy_widget_into_page(db::Tx& target, std::string_view page_id, const Widget& widget,
                                          const Text* text, std::int64_t order_index, std::string_view time) {
  std::string id = new_uuid();
  auto& db = target.db();
  TRY(insert_widget_row(db, id, page_id, widget, order_index, time));
  if (is_text_kind(widget.widget_type)) {
    std::string content = text ? text->content : std::string();
    std::optional<std::string> content_json = text ? text->content_json : std::nullopt;
    TRY(db::exec(db, kInsertText, id, content, content_json, time, time));
  }
  if (widget.widget_type == "aichat") TRY(insert_chat_session(db, id, time));
  return id;
}

// Returns the new page's id. The scoped block loads the page, widgets and texts and lets go of the
// source connection before the first write to `target`.
Result<std::string> copy_page_into_folder(const db::Pool& source, std::string_view page_id, db::Tx& target,
                                          std::string_view folder_id, std::string_view creator_id) {
  Page page;
  std::vector<Widget> widgets;
  std::vector<Text> texts;
  {
    auto conn = TRY(source.get());
    auto found = TRY(db::query_opt(conn.db(), "SELECT * FROM pages WHERE id = $1", read_page, page_id));
    if (!found) return fail(AppError::not_found("page not found"));
    page = std::move(*found);
    widgets = TRY(db::query_all(conn.db(), kSelectPageWidgets, widget_from_row, page_id));
    texts = TRY(db::query_all(conn.db(),
                              "SELECT t.* FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = $1",
                              read_text, page_id));
  }

  std::string id = new_uuid();
  std::string now = now_rfc3339();
  TRY(db::exec(target.db(), kInsertPage, id, folder_id, page.name, creator_id, now, now, page.color, page.icon));
  for (const auto& widget : widgets) {
    // Stays null for a widget without a text row, which copy_widget_into_page accepts.
    const Text* text = nullptr;
    for (const auto& t : texts)
      if (t.widget_id == widget.id) {
        text = &t;
        break;
      }
    TRY(copy_widget_into_page(target, id, widget, text, widget.order_index, now));
  }
  return id;
}

// ---- folders ----

FolderCopyPlan plan_folder_copy(const std::vector<Folder>& all, const Folder& top,
                                const std::optional<std::string>& parent_id) {
  // The keys are views into the ids held by `all`, and the plan's source pointers point into it
  // too, so `all` must stay unchanged while they are in use.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < all.size(); ++i) position.emplace(all[i].id, i);
  // Gives nothing both for a root folder and for one whose parent is not in `all`, so neither is
  // listed as a child.
  auto parent_of = [&](const Folder& folder) -> std::optional<size_t> {
    if (!folder.parent_id) return std::nullopt;
    auto it = position.find(*folder.parent_id);
    return it == position.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  std::vector<std::vector<size_t>> children(all.size());
  for (size_t i = 0; i < all.size(); ++i)
    if (auto parent = parent_of(all[i])) children[*parent].push_back(i);

  // The subtraction is valid only if `top` is a reference to an element of `all`; a copy of that
  // folder would give a meaningless index.
  const size_t start = static_cast<size_t>(&top - all.data());
  const auto order =
      walk_folders(all.size(), std::vector<size_t>{start}, [&](size_t f) -> const auto& { return children[f]; });
  FolderCopyPlan plan;
  std::vector<size_t> planned_as(all.size(), 0);  // position in `all` -> entry of plan.folders
  std::vector<size_t> level(all.size(), 1);
  // A child looks up its parent's entry and level, so the parent must come earlier in `order`. For
  // a chain of top, child and grandchild at positions 4, 0 and 7, planned_as becomes 0, 1 and 2
  // for them, their levels are 1, 2 and 3, and plan.levels ends at 3.
  for (size_t f : order) {
    planned_as[f] = plan.folders.size();
    // Only the top folder goes under the requested parent, or to the root when that is null; the
    // others hang under the new id of their copied parent.
    std::optional<std::string> new_parent = parent_id;
    if (f != start) {
      new_parent = plan.folders[planned_as[*parent_of(all[f])]].new_id;
      level[f] = level[*parent_of(all[f])] + 1;
    }
    plan.levels = std::max(plan.levels, level[f]);
    plan.folders.push_back({&all[f], new_uuid(), std::move(new_parent)});
  }
  // The top folder's own parent is inside its subtree: the walk met the top again and stopped.
  if (auto parent = parent_of(top))
    plan.looped = std::find(order.begin(), order.end(), *parent) != order.end();
  return plan;
}

Status insert_folder_copy(SQLite::Database& db, const FolderCopy& copy, std::string_view time) {
  Folder row;
  row.id = copy.new_id;
  row.name = copy.source->name;
  row.parent_id = copy.parent_id;
  row.color = copy.source->color;
  row.created_at = std::string(time);
  row.updated_at = row.created_at;
  return insert_folder_row(db, row);
}

// ---- operations with their checks ----

Result<Widget> duplicate_widget_to_page(const AppState& state, const Claims& user, std::string_view widget_id,
                                        const std::string& page_id) {
  auto source = TRY(load_widget(state, user, widget_id));
  TRY(require_page_access(state, page_id, user.sub, AccessLevel::Write));
  auto conn = TRY(state.db->get());
  auto tx = TRY(db::Tx::begin(conn));
  // The access check ran before this transaction began, so the page is looked up again in case it
  // was deleted in between.
  if (!TRY(page_exists(tx.db(), page_id))) return fail(AppError::not_found("page not found"));
  // Read in the same transaction as the insert, so the position is worked out from the rows the
  // new widget joins.
  auto index = TRY(next_order_index(tx.db(), page_id));
  auto copy = TRY(duplicate_widget(tx, source, page_id, index));
  TRY(tx.commit());
  return copy;
}

Result<PageResponse> duplicate_page_to_folder(const db::Pool& pool, std::string_view page_id,
                                              const std::string& folder_id, std::string_view user_id) {
  TRY(require_page_access(pool, page_id, user_id, AccessLevel::Read));
  Page copy;
  {
    auto conn = TRY(pool.get());
    auto tx = TRY(db::Tx::begin(conn));
    if (!TRY(folder_exists(tx.db(), folder_id))) return fail(AppError::not_found("folder not found"));
    copy = TRY(duplicate_page(tx, page_id, folder_id, user_id));
    TRY(tx.commit());
  }
  // Called after the block has released its connection, since page_response takes the pool and the
  // copy is already committed.
  return page_response(pool, copy, user_id);
}

Result<Folder> duplicate_folder_tree(const db::Pool& pool, std::string_view folder_id,
                                     const std::optional<std::string>& parent_id, std::string_view user_id) {
  // Planned, checked and copied under one write lock, so what is checked (the parent, the depth,
  // the access to every page) is what is copied.
  auto conn = TRY(pool.get());
  auto tx = TRY(db::Tx::begin(conn));
  auto& db = tx.db();
  auto all = TRY(db::query_all(db, "SELECT * FROM folders", read_folder));
  auto found = std::find_if(all.begin(), all.end(), [&](const Folder& folder) { return folder.id == folder_id; });
  if (found == all.end()) return fail(AppError::not_found("folder not found"));
  const Folder& top = *found;
  if (parent_id && !TRY(folder_exists(db, *parent_id))) return fail(AppError::not_found("folder not found"));
  // The plan is fixed before any insert, so copying a folder into one of its own subfolders does
  // not pick up the new folders as further sources.
  auto plan = plan_folder_copy(all, top, parent_id);
  // Every page inside must be readable before anything is copied.
  std::vector<std::vector<std::string>> pages;
  pages.reserve(plan.folders.size());
  for (const auto& copy : plan.folders) {
    // pages[i] belongs to plan.folders[i], and the copy loop relies on that pairing. Listing the
    // pages beforehand also keeps new copies out of the lists.
    pages.push_back(TRY(page_ids_in_folder(db, copy.source->id)));
    for (const auto& page_id : pages.back()) TRY(require_page_access(db, page_id, user_id, AccessLevel::Read));
  }
  // The whole height of the subtree counts, not just its top: a three-level tree must fit with all
  // 3 levels below the new parent.
  TRY(check_folder_depth(db, parent_id, plan.levels));
  std::string now = now_rfc3339();
  for (std::size_t i = 0; i < plan.folders.size(); ++i) {
    TRY(insert_folder_copy(db, plan.folders[i], now));
    for (const auto& page_id : pages[i]) TRY(duplicate_page(tx, page_id, plan.folders[i].new_id, user_id));
    // Here the top folder and its pages are written but the transaction is still open, so the tree
    // is incomplete and uncommitted.
    if (i == 0) hold_point("folder-copying");
  }
  TRY(tx.commit());
  // Starts from the source to keep its name and colour, then takes the values stored for the top
  // copy, which is the plan's first entry.
  Folder result = top;
  result.id = plan.folders.front().new_id;
  result.parent_id = parent_id;
  result.created_at = now;
  result.updated_at = now;
  return result;
}

}  // namespace drelva
