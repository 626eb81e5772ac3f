/*
 * Copies widgets and whole pages, either inside one database or from a source pool into a target
 * transaction. Both routes give each copy a new id and go through the same insert helpers, adding
 * a text row or an empty chat session where the kind calls for it. Every write uses the caller's
 * transaction and nothing here commits, so after a failure the caller must not commit, or part of
 * a page would remain. Access is not checked here either.
 */
#include "duplicate.h"

#include <optional>
#include <vector>

#include "db/pool.h"
#include "db/query.h"
#include "records.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva {

namespace {

// Visibility and `shared` are fixed in the statement, so a copy starts private and unshared
// whatever its source was. `read_only` is not listed and takes the column's default.
constexpr const char* kInsertPage =
    "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility, shared, color, icon) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'private', 0, $7, $8)";

// The values are bound by position, so insert_widget_row must pass them in this column order.
// `remote_widget_id` is left out: a copy doesn't inherit the source's.
constexpr const char* kInsertWidget =
    "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset, data, "
    "background_color, read_only, created_at, updated_at)\n"
    "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";

constexpr const char* kInsertText =
    "INSERT INTO texts (widget_id, content, content_json, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)";

bool has_text(std::string_view kind) { return kind == "text" || kind == "richtext"; }

// Takes only the content and looks from `w`; id, page, position and time come from the arguments.
// Callers can therefore pass the source widget unchanged.
Status insert_widget_row(SQLite::Database& dbh, const std::string& id, std::string_view page_id, const Widget& w,
                         std::int64_t order_index, std::string_view time) {
  auto r = db::exec(dbh, kInsertWidget, id, page_id, w.name, w.widget_type, order_index, w.column_span, w.row_span,
                    w.column_offset, w.data, w.background_color, static_cast<std::int64_t>(w.read_only ? 1 : 0),
                    time, time);
  if (!r) return fail(r.error());
  return {};
}

// The copy's chat starts empty: a session of its own in the mode every new chat widget starts in.
Status insert_fresh_chat_session(SQLite::Database& dbh, const std::string& widget_id, std::string_view time) {
  // Nothing is read from the source's session, so its provider and model don't carry over.
  auto r = db::exec(dbh,
                    "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
                    "VALUES ($1, $2, 'byok', NULL, NULL, $3, $4)",
                    new_uuid(), widget_id, time, time);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// `page_id` may be the source's own page or another. `order_index` is stored as given: the other
// widgets are not shifted to make room.
Result<Widget> duplicate_widget(db::Tx& tx, const Widget& source, std::string_view page_id,
                                std::int64_t order_index) {
  // The result is built in memory and not read back from the database, so the fields changed here
  // have to match what insert_widget_row stores.
  Widget copy = source;
  copy.id = new_uuid();
  copy.page_id = std::string(page_id);
  copy.order_index = order_index;
  copy.remote_widget_id.reset();
  copy.created_at = now_rfc3339();
  copy.updated_at = copy.created_at;
  auto& dbh = tx.db();
  // The widget's row goes in first, since the text and session rows refer to it by id.
  if (auto s = insert_widget_row(dbh, copy.id, page_id, source, order_index, copy.created_at); !s)
    return fail(s.error());
  if (has_text(source.widget_type)) {
    struct T {
      std::string content;
      std::optional<std::string> content_json;
    };
    auto text = db::query_opt(
        dbh, "SELECT * FROM texts WHERE widget_id = $1",
        [](const db::Row& r) { return T{r.text("content"), r.opt_text("content_json")}; }, source.id);
    if (!text) return fail(text.error());
    // A source without a text row is no error; its copy then has none either.
    if (*text) {
      auto r = db::exec(dbh, kInsertText, copy.id, (*text)->content, (*text)->content_json, copy.created_at,
                        copy.created_at);
      if (!r) return fail(r.error());
    }
  }
  if (source.widget_type == "aichat")
    if (auto s = insert_fresh_chat_session(dbh, copy.id, copy.created_at); !s) return fail(s.error());
  return copy;
}

Result<Page> duplicate_page(db::Tx& tx, std::string_view page_id, std::string_view folder_id,
                            std::string_view creator_id) {
  auto& dbh = tx.db();
  auto source = db::query_one(dbh, "SELECT * FROM pages WHERE id = $1", read_page, page_id);
  if (!source) return fail(source.error());

  Page copy;
  copy.id = new_uuid();
  copy.folder_id = std::string(folder_id);
  copy.name = source->name;
  copy.creator_id = std::string(creator_id);
  copy.created_at = now_rfc3339();
  copy.updated_at = copy.created_at;
  // These repeat the constants in kInsertPage, because the returned page is not read back. Change
  // both together.
  copy.visibility = "private";
  copy.read_only = 0;
  copy.shared = false;
  copy.color = source->color;
  copy.icon = source->icon;
  auto r = db::exec(dbh, kInsertPage, copy.id, copy.folder_id, copy.name, copy.creator_id, copy.created_at,
                    copy.updated_at, copy.color, copy.icon);
  if (!r) return fail(r.error());

  auto widgets =
      db::query_all(dbh, "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index", widget_from_row, page_id);
  if (!widgets) return fail(widgets.error());
  for (const auto& w : *widgets) {
    // Positions are kept as they are, gaps included: 0, 2, 5 stay 0, 2, 5.
    auto c = duplicate_widget(tx, w, copy.id, w.order_index);
    if (!c) return fail(c.error());
  }
  return copy;
}

// `text` is only borrowed, may be null and is looked at for text kinds alone. The caller supplies
// `time`, so all rows of one page copy can share it.
Result<std::string> copy_widget_into_page(db::Tx& target, std::string_view page_id, const Widget& widget,
                                          const Text* text, std::int64_t order_index, std::string_view time) {
  std::string id = new_uuid();
  auto& dbh = target.db();
  if (auto s = insert_widget_row(dbh, id, page_id, widget, order_index, time); !s) return fail(s.error());
  if (has_text(widget.widget_type)) {
    // Without a source text the copy still gets a row, with empty content and a NULL
    // `content_json`.
    std::string content = text ? text->content : std::string();
    std::optional<std::string> content_json = text ? text->content_json : std::nullopt;
    auto r = db::exec(dbh, kInsertText, id, content, content_json, time, time);
    if (!r) return fail(r.error());
  }
  if (widget.widget_type == "aichat")
    if (auto s = insert_fresh_chat_session(dbh, id, time); !s) return fail(s.error());
  return id;
}

Result<std::string> copy_page_into_folder(const db::Pool& source, std::string_view page_id, db::Tx& target,
                                          std::string_view folder_id, std::string_view creator_id) {
  std::optional<Page> page;
  std::vector<Widget> widgets;
  std::vector<Text> texts;
  {
    // Everything is read into memory inside this block, so the source connection is out of scope
    // before the first write to the target.
    auto conn = source.get();
    if (!conn) return fail(conn.error());
    auto p = db::query_opt(conn->db(), "SELECT * FROM pages WHERE id = $1", read_page, page_id);
    if (!p) return fail(p.error());
    // A missing page is told apart from a failed query and ends the copy before anything is
    // written.
    if (!*p) return fail(AppError::not_found("page not found"));
    page = std::move(*p);
    auto w = db::query_all(conn->db(), "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index",
                           widget_from_row, page_id);
    if (!w) return fail(w.error());
    widgets = std::move(*w);
    // One join fetches the texts of all the page's widgets; they are matched to their widgets
    // further down.
    auto t = db::query_all(conn->db(), "SELECT t.* FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = $1",
                           read_text, page_id);
    if (!t) return fail(t.error());
    texts = std::move(*t);
  }

  std::string id = new_uuid();
  // One time for the page, its widgets and their rows, unlike duplicate_page, where each widget
  // takes its own.
  std::string now = now_rfc3339();
  auto r = db::exec(target.db(), kInsertPage, id, folder_id, page->name, creator_id, now, now, page->color,
                    page->icon);
  if (!r) return fail(r.error());
  for (const auto& w : widgets) {
    // Reset for each widget, so one without a text row passes null. The pointer stays valid
    // because `texts` doesn't change during the loop.
    const Text* text = nullptr;
    for (const auto& t : texts)
      if (t.widget_id == w.id) {
        text = &t;
        break;
      }
    auto c = copy_widget_into_page(target, id, w, text, w.order_index, now);
    if (!c) return fail(c.error());
  }
  return id;
}

}  // namespace drelva
