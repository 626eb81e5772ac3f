/*
 * Converts between SQLite rows and the nested records of an export file, in both directions.
 * Reading loads all folder and page rows, keeps the reachable folders and readable pages, and
 * nests them in build_tree. Widgets are either filled into those records, or left out and passed
 * to the writer straight from live rows while it runs. Inserting goes through the nested folders
 * parents first with an explicit stack, inside one transaction that is committed only at the very
 * end. Database helpers throw inside, and guarded turns the exceptions into error results at the
 * edges.
 */
#include "exchange/folder_tree.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "mcp/markdown.h"
#include "domain/folder_walk.h"
#include "domain/pages.h"
#include "domain/permissions.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace drelva::exchange {

namespace {

// Decides both whether a widget's `texts` row is read on export and whether one is written on
// import, so the two directions have to share it.
bool is_text_kind(std::string_view kind) { return kind == "text" || kind == "richtext"; }

// A statement prepared once and run for many rows. Its methods throw like db::Stmt's; the
// callers below catch at their edge.
class Reused {
 public:
  Reused(SQLite::Database& db, std::string_view sql) : stmt_(db, sql) {}
  template <typename... A>
  db::Stmt& bind(const A&... args) {
    // The reset comes first because SQLite refuses new bindings on a statement that is in the
    // middle of its rows. Clearing then sets every parameter to NULL, so no value of the previous
    // row can linger. A new bind also ends the reading of earlier rows, so one object can't serve
    // two nested loops.
    sqlite3_reset(stmt_.raw());
    sqlite3_clear_bindings(stmt_.raw());
    stmt_.bind_all(args...);
    return stmt_;
  }

 private:
  db::Stmt stmt_;
};

// Errors the body returns as values pass through unchanged; only exceptions derived from
// std::exception are converted. The body has to return a Result or Status.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
}

struct FolderRow {
  std::string id, name;
  std::optional<std::string> parent_id, color;
};
struct PageRow {
  std::string id, folder_id, name;
  std::optional<std::string> color, icon;
};

// The column order matters: with_widget_rows reads these columns by position, 0 to 8, while
// read_folder_tree reads them by name. Reordering them means changing the positions too.
constexpr const char* kWidgetsOfPage =
    "SELECT id, name, widget_type, column_span, row_span, column_offset, data, background_color, "
    "read_only\n             FROM widgets WHERE page_id = $1 ORDER BY order_index";
// Also read by position in with_widget_rows: `content` is 0 and `content_json` is 1.
constexpr const char* kTextOfWidget = "SELECT content, content_json FROM texts WHERE widget_id = $1";

using FillPage = std::function<Status(const PageRow&, PageFile&)>;

// The folders and visible pages of the tree; `fill` gives each page its widgets. With
// `page_ids`, every page record of the result is mapped to its row's id.
Result<WorkspaceFile> build_tree(SQLite::Database& dbh, std::string_view user_id,
                                 const std::optional<std::string>& root_folder_id, std::string name,
                                 const FillPage& fill, std::unordered_map<const PageFile*, std::string>* page_ids) {
  // The name order set here and in the page query carries through to the result, since the lists
  // below are filled in row order and never sorted again.
  auto folders = TRY(db::query_all(dbh, "SELECT id, name, parent_id, color FROM folders ORDER BY name",
                                   [](const db::Row& r) {
                                     return FolderRow{r.text("id"), r.text("name"), r.opt_text("parent_id"),
                                                      r.opt_text("color")};
                                   }));
  auto pages = TRY(db::query_all(dbh, "SELECT id, folder_id, name, color, icon FROM pages ORDER BY name",
                                 [](const db::Row& r) {
                                   return PageRow{r.text("id"), r.text("folder_id"), r.text("name"),
                                                  r.opt_text("color"), r.opt_text("icon")};
                                 }));

  // Children of each parent (the empty key: the top level), in name order.
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  std::unordered_map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // For A without a parent and B inside A, at positions 0 and 1, this gives children[""] = {0}
    // and children[A's id] = {1}.
    children[folders[i].parent_id.value_or("")].push_back(i);
    by_id.emplace(folders[i].id, i);
  }

  std::vector<std::size_t> tops;
  if (root_folder_id) {
    // The chosen folder becomes the only top folder of the result; its own parent plays no part.
    auto it = by_id.find(*root_folder_id);
    if (it == by_id.end()) return fail(AppError::not_found(kFolderGoneMessage));
    tops.push_back(it->second);
  } else if (auto it = children.find(""); it != children.end()) {
    tops = it->second;
  }

  // The folders of the tree, every parent before its children; the walk stops at a parent cycle.
  const std::vector<std::size_t> no_children;
  const auto order = walk_folders(folders.size(), tops, [&](std::size_t f) -> const std::vector<std::size_t>& {
    auto it = children.find(folders[f].id);
    // A reference is returned, so the empty list must outlive the walk; a temporary vector here
    // would dangle.
    return it == children.end() ? no_children : it->second;
  });
  std::vector<bool> visited(folders.size(), false);
  for (std::size_t f : order) visited[f] = true;

  // The visible pages of the tree's folders, with their widgets and texts.
  std::unordered_map<std::string, std::vector<PageFile>> pages_of;
  // Runs parallel to `pages_of`: entry i of a folder's list here belongs to page record i there.
  // The pointers lead into `pages`, which must not change while they are in use.
  std::unordered_map<std::string, std::vector<const std::string*>> ids_of;
  auto readable = TRY(pages_with_access(dbh, user_id));
  TRY(guarded([&]() -> Status {
    for (const auto& page : pages) {
      auto folder = by_id.find(page.folder_id);
      // Pages outside the tree, and unreadable ones just below, are dropped before `fill` runs, so
      // their widgets are never queried.
      if (folder == by_id.end() || !visited[folder->second]) continue;
      if (!readable.count(page.id)) continue;
      PageFile out{page.name, page.color, page.icon, {}};
      TRY(fill(page, out));
      pages_of[page.folder_id].push_back(std::move(out));
      ids_of[page.folder_id].push_back(&page.id);
    }
    return {};
  }));
  // Moving a vector keeps its elements where they are, so these stay valid in the result.
  if (page_ids)
    for (const auto& [folder, records] : pages_of)
      for (std::size_t i = 0; i < records.size(); ++i) page_ids->emplace(&records[i], *ids_of[folder][i]);


  // Built children first: in reverse walk order every sub-folder is done before its parent.
  std::vector<std::optional<FolderFile>> built(folders.size());
  // For A containing B containing C, C is built first, then B takes C, then A takes B. In a cycle
  // where X and Y are each other's parent and X is the root, Y is built while X is still empty, so
  // the link back to X is dropped and X takes Y.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const FolderRow& row = folders[*it];
    FolderFile f{row.name, row.color, {}, {}};
    if (auto c = children.find(row.id); c != children.end())
      for (std::size_t sub : c->second)
        if (built[sub]) {
          f.folders.push_back(std::move(*built[sub]));
          // A moved-from optional still counts as filled, so without the reset the emptied folder
          // could be attached a second time.
          built[sub].reset();
        }
    if (auto p = pages_of.find(row.id); p != pages_of.end()) f.pages = std::move(p->second);
    built[*it] = std::move(f);
  }

  WorkspaceFile file;
  file.name = std::move(name);
  file.exported_at = now_rfc3339();
  for (std::size_t top : tops)
    if (built[top]) file.folders.push_back(std::move(*built[top]));
  return file;
}

// A text column of the current row; any other type fails as db::Row's reader fails.
std::optional<std::string_view> column_text(sqlite3_stmt* st, int i, std::string_view name) {
  // The type is asked before the text is fetched, because fetching may convert the value and make
  // the type meaningless.
  int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) db::Row(st).opt_text(name);
  // The text call must come before the byte count, which then gives its UTF-8 length. Using that
  // length keeps embedded zero bytes. The view points into SQLite's memory and ends with the
  // statement's next step or reset.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}
std::string_view column_text_required(sqlite3_stmt* st, int i, std::string_view name) {
  auto v = column_text(st, i, name);
  // This call is made for its exception on NULL. The dereference below relies on it, as reading an
  // empty optional is undefined.
  if (!v) db::Row(st).text(name);
  return *v;
}
std::int64_t column_integer(sqlite3_stmt* st, int i, std::string_view name) {
  // Anything but an integer is left to db::Row's reader, because sqlite3_column_int64 would
  // quietly convert it.
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return db::Row(st).i64(name);
  return sqlite3_column_int64(st, i);
}

}  // namespace

Result<WorkspaceFile> read_folder_tree(const db::Pool& pool, std::string_view user_id,
                                       const std::optional<std::string>& root_folder_id, std::string name) {
  auto conn = TRY(pool.get());
  auto& dbh = conn.db();
  return guarded([&]() -> Result<WorkspaceFile> {
    Reused widget_query(dbh, kWidgetsOfPage);
    // A separate statement, since texts are looked up while the widget statement is still in the
    // middle of its rows.
    Reused text_query(dbh, kTextOfWidget);
    auto fill = [&](const PageRow& page, PageFile& out) -> Status {
      auto& widgets = widget_query.bind(page.id);
      while (widgets.step()) {
        db::Row row = widgets.row();
        WidgetFile w;
        std::string widget_id = row.text("id");
        w.name = row.text("name");
        w.widget_type = row.text("widget_type");
        w.column_span = row.i64("column_span");
        w.row_span = row.i64("row_span");
        w.column_offset = row.opt_i64("column_offset");
        w.data = row.opt_text("data");  // copied as text; written re-indented
        w.background_color = row.opt_text("background_color");
        w.read_only = row.boolean("read_only");
        if (is_text_kind(w.widget_type)) {
          auto& text = text_query.bind(widget_id);
          // A text widget without a `texts` row keeps `text` unset; on import such a widget gets
          // an empty text.
          if (text.step()) {
            db::Row t = text.row();
            w.text = TextFile{t.text("content"), t.opt_text("content_json")};
          }
        }
        out.widgets.push_back(std::move(w));
      }
      return {};
    };
    return build_tree(dbh, user_id, root_folder_id, std::move(name), fill, nullptr);
  });
}

namespace {

// The tree's records without widgets, then `write` with the widgets of each page given straight
// from its rows.
template <typename T>
Result<T> with_widget_rows(const db::Pool& pool, std::string_view user_id,
                           const std::optional<std::string>& root_folder_id, std::string name,
                           const std::function<Result<T>(const WorkspaceFile&, const PageWidgets&)>& write) {
  auto conn = TRY(pool.get());
  auto& dbh = conn.db();
  return guarded([&]() -> Result<T> {
    // Keyed by the address of each page record in `file`. Moving the file keeps those addresses,
    // but copying it would not.
    std::unordered_map<const PageFile*, std::string> page_ids;
    // Leaves every page record without widgets; the callback below supplies them when the writer
    // asks.
    auto no_widgets = [](const PageRow&, PageFile&) -> Status { return {}; };
    auto file = TRY(build_tree(dbh, user_id, root_folder_id, std::move(name), no_widgets, &page_ids));
    Reused widget_query(dbh, kWidgetsOfPage);
    db::Stmt text_query(dbh, kTextOfWidget);
    sqlite3_stmt* text_st = text_query.raw();
    // Each widget is written from its row while the statement stands on it.
    auto widgets = [&](const PageFile& page, const EmitWidget& emit) -> Status {
      // The writer must pass the very record it got from `file`, not a copy. An unknown address
      // makes at() throw.
      auto& stmt = widget_query.bind(page_ids.at(&page));
      sqlite3_stmt* st = stmt.raw();
      while (stmt.step()) {
        // The view's texts point into the current rows of both statements, so `emit` has to finish
        // with them before it returns.
        WidgetView w;
        std::string_view widget_id = column_text_required(st, 0, "id");
        w.name = column_text_required(st, 1, "name");
        w.widget_type = column_text_required(st, 2, "widget_type");
        w.column_span = column_integer(st, 3, "column_span");
        w.row_span = column_integer(st, 4, "row_span");
        if (sqlite3_column_type(st, 5) != SQLITE_NULL) w.column_offset = column_integer(st, 5, "column_offset");
        w.data = column_text(st, 6, "data");
        w.background_color = column_text(st, 7, "background_color");
        w.read_only = column_integer(st, 8, "read_only") != 0;
        if (is_text_kind(w.widget_type)) {
          // The statement may still stand on the previous widget's text, so it is reset before the
          // new id is bound.
          sqlite3_reset(text_st);
          sqlite3_clear_bindings(text_st);
          // The widget row stays where it is while its text is read, so its id is not copied.
          sqlite3_bind_text(text_st, 1, widget_id.data(), static_cast<int>(widget_id.size()), SQLITE_STATIC);
          if (text_query.step()) {
            w.has_text = true;
            w.content = column_text_required(text_st, 0, "content");
            w.content_json = column_text(text_st, 1, "content_json");
          }
        }
        // A failed emit leaves the loop at once and its error goes up through the writer.
        TRY(emit(w));
      }
      return {};
    };
    // `file`, the id map and both statements live only inside this lambda, so the write must be
    // complete when it returns.
    return write(file, widgets);
  });
}

}  // namespace

Result<std::string> export_folder_tree(const db::Pool& pool, std::string_view user_id,
                                       const std::optional<std::string>& root_folder_id, std::string name) {
  return with_widget_rows<std::string>(pool, user_id, root_folder_id, std::move(name),
                                       [](const WorkspaceFile& file, const PageWidgets& widgets) {
                                         return serialize_workspace_file(file, widgets, 0);
                                       });
}

// Rows are read while the text is being written, so an error can come after `sink` has received
// pieces. The caller must then treat those as incomplete.
Status write_folder_tree(const db::Pool& pool, std::string_view user_id, const std::optional<std::string>& root_folder_id,
                         std::string name, const ExportSink& sink) {
  return with_widget_rows<void>(pool, user_id, root_folder_id, std::move(name),
                                [&](const WorkspaceFile& file, const PageWidgets& widgets) {
                                  return write_workspace_file(file, widgets, sink);
                                });
}

namespace {

constexpr const char* kInsertFolder =
    "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)";
// Visibility and sharing are fixed in the statement, so nothing in an imported file can set them.
// $5 fills both timestamps.
constexpr const char* kInsertPage =
    "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility, shared, color, icon, "
    "read_only)\n                 VALUES ($1, $2, $3, $4, $5, $5, 'private', 0, $6, $7, $8)";
constexpr const char* kInsertWidget =
    "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, "
    "background_color, read_only, created_at, updated_at)\n                     VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $10, $11, $12, $12)";
constexpr const char* kInsertText =
    "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)";
// An imported chat starts empty, in the mode every new chat widget starts in.
constexpr const char* kInsertChatSession =
    "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
    "VALUES ($1, $2, 'byok', NULL, NULL, $3, $3)";

// Lower bound of both spans; only the column span also has an upper one. A column span of 0
// becomes 1 and 9 becomes 6, while a row span of 9 stays 9.
constexpr std::int64_t kMinSpan = 1;
// A name in a message keeps this many characters.
constexpr std::size_t kNamedCharacters = 60;
constexpr std::int64_t kMaxColumnSpan = 6;

std::string trimmed_or(std::string_view name, const char* fallback) {
  auto t = trim_ws(name);
  return t.empty() ? std::string(fallback) : std::string(t);
}

// Prepared on the transaction's connection and local to the insert step, so the statements are
// finalized before the commit.
struct Statements {
  Reused folder, page, widget, text, chat;
  explicit Statements(SQLite::Database& db)
      : folder(db, kInsertFolder),
        page(db, kInsertPage),
        widget(db, kInsertWidget),
        text(db, kInsertText),
        chat(db, kInsertChatSession) {}
};

// A refused widget or oversized Markdown comes back as an error value, while other database
// failures are thrown to the caller's guarded. In both cases rows already written stay in the open
// transaction, which the caller must not commit.
Status insert_page(Statements& sql, const PageFile& page, const std::string& folder_id, std::string_view creator_id,
                   bool pages_read_only, const std::string& now) {
  std::string page_id = new_uuid();
  sql.page.bind(page_id, folder_id, trimmed_or(page.name, "Page"), creator_id, now, page.color, page.icon,
                static_cast<std::int64_t>(pages_read_only ? 1 : 0))
      .run();
  // The position in the file becomes `order_index`, counted from 0, which is the order the export
  // query reads back.
  for (std::size_t i = 0; i < page.widgets.size(); ++i) {
    const WidgetFile& w = page.widgets[i];
    std::string widget_id = new_uuid();
    // Caught here rather than by the outer guarded, because only at this point are the widget and
    // page known for the message.
    try {
      sql.widget
          .bind(widget_id, page_id, w.name, w.widget_type, static_cast<std::int64_t>(i),
                std::clamp(w.column_span, kMinSpan, kMaxColumnSpan), std::max(w.row_span, kMinSpan), w.column_offset,
                w.data, w.background_color, static_cast<std::int64_t>(w.read_only ? 1 : 0), now)
          .run();
    } catch (const std::exception& e) {
      return fail(AppError::bad_request(fmt::format("\"{}\" on \"{}\": {}", utf8_shortened(w.name, kNamedCharacters),
                                                    utf8_shortened(page.name, kNamedCharacters), e.what())));
    }
    if (is_text_kind(w.widget_type)) {
      // When both are present, Markdown wins over the stored text. With neither, an empty row is
      // still written, so each text widget ends up with exactly one.
      if (w.markdown) {
        // The size is checked before the conversion, so oversized Markdown is never converted.
        if (auto bounded = mcp::check_markdown_size(*w.markdown); !bounded)
          return fail(AppError::bad_request(fmt::format("\"{}\" on \"{}\": {}", utf8_shortened(w.name, kNamedCharacters),
                                                        utf8_shortened(page.name, kNamedCharacters),
                                                        bounded.error().message())));
        auto doc = mcp::markdown_to_lexical(*w.markdown, w.widget_type == "richtext");
        sql.text.bind(widget_id, doc.content, doc.content_json, now).run();
      } else if (w.text) {
        sql.text.bind(widget_id, w.text->content, w.text->content_json, now).run();
      } else {
        sql.text.bind(widget_id, "", std::nullopt, now).run();
      }
    }
    if (w.widget_type == "aichat") sql.chat.bind(new_uuid(), widget_id, now).run();
  }
  return {};
}

}  // namespace

Status insert_workspace_tree(const db::Pool& pool, const std::vector<FolderFile>& folders,
                             const std::optional<std::string>& parent_id, std::string_view creator_id,
                             bool pages_read_only) {
  const std::string now = now_rfc3339();
  auto conn = TRY(pool.get());
  // The parent is checked under the write lock the tree is written in.
  auto tx = TRY(db::Tx::begin(conn));
  if (parent_id && !TRY(db::exists(tx.db(), "SELECT id FROM folders WHERE id = $1", *parent_id)))
    return fail(AppError::not_found(kFolderGoneMessage));
  // The level of the target folder is added to each imported folder's own level. With 3 here, a
  // folder at level 1 lands at depth 4 and its sub-folder at 5.
  const std::size_t above = parent_id ? TRY(folder_level(tx.db(), *parent_id)) : 0;
  TRY(guarded([&]() -> Status {
    Statements sql(tx.db());
    // `folder` points into the caller's tree, so nothing of it is copied; `parent` holds the new
    // id, not one from the file.
    struct Item {
      std::optional<std::string> parent;
      const FolderFile* folder;
      std::size_t level;  // below `parent_id`, its folders counting one
    };
    std::vector<Item> stack;
    // Pushed in reverse so that the first folder is popped first: for A and B, B goes in before A.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back({parent_id, &*it, 1});
    // An explicit stack keeps deep nesting off the call stack. The depth is checked as each folder
    // comes up, before its own row is written.
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      // A refusal leaves nothing behind.
      if (above + item.level > kMaxFolderDepth)
        return fail(AppError::bad_request(fmt::format(
            "The folders can't be imported there: folders can be nested at most {} levels deep.", kMaxFolderDepth)));
      // The folder's row goes in before its pages and sub-folders, so no row names a folder that
      // isn't there yet.
      std::string folder_id = new_uuid();
      sql.folder.bind(folder_id, trimmed_or(item.folder->name, "Folder"), item.parent, item.folder->color, now).run();
      for (const PageFile& page : item.folder->pages)
        TRY(insert_page(sql, page, folder_id, creator_id, pages_read_only, now));
      // Reversed like the top level, so sub-folders come right after their parent and in file
      // order: A, A1, A2, then B.
      for (auto it = item.folder->folders.rbegin(); it != item.folder->folders.rend(); ++it)
        stack.push_back({folder_id, &*it, item.level + 1});
    }
    return {};
  }));
  // Reached only once the whole tree is in; every earlier return leaves the transaction
  // uncommitted.
  TRY(tx.commit());
  return {};
}

}  // namespace drelva::exchange
