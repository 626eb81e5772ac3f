/*
 * Creates, reads, changes, moves and deletes the widgets on pages, and stores website screenshots
 * in a widget's data. Access is decided by the widget's page, so most operations load the row,
 * check the user's level on that page, and only then write. Single-field changes run one UPDATE
 * and return the loaded copy with the new value. Work that depends on other rows, such as order
 * indexes, page membership or sync records, runs in one transaction so that it commits together or
 * not at all.
 */
#include "domain/widgets.h"

#include <algorithm>

#include <sqlite3.h>
#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "domain/pages.h"
#include "domain/permissions.h"
#include "domain/state.h"
#include "domain/sync_book.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "util/view_index.h"

namespace drelva {

namespace {

constexpr std::string_view kSelectWidget = "SELECT * FROM widgets WHERE id = $1";
// order_index is the only sort key, so widgets that share an index come back in no fixed order.
constexpr std::string_view kSelectPageWidgets = "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index";

std::string widget_type_message() {
  std::string list;
  for (auto k : kWidgetTypes) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return fmt::format("widget_type must be one of: {}", list);
}

}  // namespace

bool is_widget_type(std::string_view kind) {
  return std::find(kWidgetTypes.begin(), kWidgetTypes.end(), kind) != kWidgetTypes.end();
}

// Exact and case-sensitive. insert_widget uses it to decide which widgets get a texts row, and
// ensure_text_widget to decide which ones the text operations accept, so a new text kind has to be
// added here.
bool is_text_kind(std::string_view kind) { return kind == "text" || kind == "richtext"; }

ojson to_json(const Widget& w) {
  ojson j = ojson::object();
  j["id"] = w.id;
  j["page_id"] = w.page_id;
  j["name"] = w.name;
  j["widget_type"] = w.widget_type;
  j["order_index"] = w.order_index;
  j["column_span"] = w.column_span;
  j["row_span"] = w.row_span;
  j["column_offset"] = json_or_null(w.column_offset);
  j["data"] = json_or_null(w.data);
  j["background_color"] = json_or_null(w.background_color);
  j["read_only"] = w.read_only;
  j["remote_widget_id"] = json_or_null(w.remote_widget_id);
  j["created_at"] = w.created_at;
  j["updated_at"] = w.updated_at;
  return j;
}

ojson to_json(const std::vector<Widget>& ws) {
  ojson a = ojson::array();
  for (const auto& w : ws) a.push_back(to_json(w));
  return a;
}

Result<Widget> fetch_widget(SQLite::Database& db, std::string_view widget_id) {
  auto widget = TRY(db::query_opt(db, kSelectWidget, widget_from_row, widget_id));
  if (!widget) return fail(AppError::not_found("widget not found"));
  return std::move(*widget);
}

Result<Widget> fetch_widget(const db::Pool& pool, std::string_view widget_id) {
  auto conn = TRY(pool.get());
  return fetch_widget(conn.db(), widget_id);
}

// An empty page gives MAX = NULL, so -1 + 1 = 0; indexes 0, 1 and 5 give 6, as gaps are not
// filled. The result stays free only while the caller holds the write lock, so call this in the
// transaction that stores the index. Exceptions from the statement are turned into a Result here.
Result<std::int64_t> next_order_index(SQLite::Database& db, std::string_view page_id) {
  try {
    db::Stmt st(db, "SELECT COALESCE(MAX(order_index), -1) + 1 FROM widgets WHERE page_id = $1");
    st.bind_all(page_id);
    if (!st.step()) return fail(AppError::no_row());
    return static_cast<std::int64_t>(sqlite3_column_int64(st.raw(), 0));
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
}

namespace {

// The widget row, then the user's level on its page.
Result<Widget> widget_with_access(const AppState& state, const Claims& user, std::string_view widget_id,
                                  AccessLevel level) {
  // The row has to come first because it names the page to check. A missing widget is therefore
  // reported as not found before access is considered.
  auto widget = TRY(fetch_widget(*state.db, widget_id));
  TRY(require_page_access(state, widget.page_id, user.sub, level));
  return widget;
}

// Runs one UPDATE of a widget row; NotFound "widget not found" when no row changed (the widget was
// deleted after it was read: nothing was stored).
template <typename... A>
Status update_widget_row(const AppState& state, std::string_view sql, const A&... args) {
  // The setters below name only their own column and updated_at, so a change made meanwhile to
  // another column survives. The widget they return is still the copy read earlier and may not
  // show that change.
  auto conn = TRY(state.db->get());
  auto changed = TRY(db::exec(conn.db(), sql, args...));
  if (changed == 0) return fail(AppError::not_found("widget not found"));
  return {};
}

}  // namespace

Result<Widget> load_widget(const AppState& state, const Claims& user, std::string_view widget_id) {
  return widget_with_access(state, user, widget_id, AccessLevel::Read);
}

Result<Widget> writable_widget(const AppState& state, const Claims& user, std::string_view widget_id) {
  return widget_with_access(state, user, widget_id, AccessLevel::Write);
}

Result<std::vector<Widget>> load_page_widgets(const AppState& state, const Claims& user, std::string_view page_id) {
  TRY(require_page_access(state, page_id, user.sub, AccessLevel::Read));
  auto conn = TRY(state.db->get());
  return db::query_all(conn.db(), kSelectPageWidgets, widget_from_row, page_id);
}

Result<Widget> insert_widget(const AppState& state, const Claims& user, std::string_view page_id,
                             const CreateWidgetRequest& req) {
  // Checks that need no database come first. Only the test disregards white space: the name is
  // stored as given.
  if (is_blank(req.name)) return fail(AppError::bad_request("name is required"));
  if (!is_widget_type(req.widget_type)) return fail(AppError::bad_request(widget_type_message()));
  TRY(require_page_access(state, page_id, user.sub, AccessLevel::Write));

  auto conn = TRY(state.db->get());
  // The page check and the default index are read under the write lock, so two widgets created
  // at once on one page get distinct indexes and a page deleted meanwhile is reported as such.
  auto tx = TRY(db::Tx::begin(conn));
  auto& db = tx.db();
  if (!TRY(page_exists(db, page_id))) return fail(AppError::not_found("page not found"));
  // An index from the request is used as it is, even if another widget on the page has it. Only
  // the default is computed to be free.
  std::int64_t order_index = req.order_index ? *req.order_index : TRY(next_order_index(db, page_id));

  Widget widget;
  widget.id = new_uuid();
  widget.page_id = std::string(page_id);
  widget.name = req.name;
  widget.widget_type = req.widget_type;
  widget.order_index = order_index;
  widget.column_span = req.column_span.value_or(4);
  widget.row_span = req.row_span.value_or(2);
  widget.column_offset = req.column_offset;
  widget.created_at = now_rfc3339();
  widget.updated_at = widget.created_at;

  TRY(db::exec(db,
               "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
               "column_offset, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
               widget.id, widget.page_id, widget.name, widget.widget_type, widget.order_index, widget.column_span,
               widget.row_span, widget.column_offset, widget.created_at, widget.updated_at));
  // Committed together with the widget, so a new text widget can be read at once: fetch_text
  // reports an error when this row is missing. An aichat widget gets its session row in the same
  // way.
  if (is_text_kind(widget.widget_type))
    TRY(db::exec(db, "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, '', $2, $3)",
                 widget.id, widget.created_at, widget.created_at));
  if (widget.widget_type == "aichat") TRY(insert_chat_session(db, widget.id, widget.created_at));
  TRY(tx.commit());
  return widget;
}

// Begins no transaction of its own. insert_widget calls it inside its transaction, so a failure
// here also keeps the widget from being committed.
Status insert_chat_session(SQLite::Database& db, std::string_view widget_id, std::string_view time) {
  TRY(db::exec(db,
               "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
               "VALUES ($1, $2, 'byok', NULL, NULL, $3, $4)",
               new_uuid(), widget_id, time, time));
  return {};
}

Status check_stored_json_depth(std::string_view text, std::string_view what) {
  // Nesting equal to the limit is accepted; only deeper text is refused. Text for which
  // json_nesting gives no value passes. `what` is the field name shown in the message, for example
  // "data" or "content_json".
  if (auto nesting = json_nesting(text); nesting && *nesting > static_cast<std::size_t>(kMaxStoredJsonDepth))
    return fail(AppError::bad_request(fmt::format("{} is nested deeper than {} levels", what, kMaxStoredJsonDepth)));
  return {};
}

Result<Widget> update_widget_data(const AppState& state, const Claims& user, std::string_view widget_id,
                                  const std::string& data) {
  auto widget = TRY(writable_widget(state, user, widget_id));
  // Saved only when an export can carry it, so every widget exports and imports again.
  TRY(check_stored_json_depth(data, "data"));
  // Stored as given, with no check that it is a JSON object. Readers allow for that:
  // widget_data_object returns null for anything else, and keep_history_enabled treats it as off.
  widget.data = data;
  widget.updated_at = now_rfc3339();
  TRY(update_widget_row(state, "UPDATE widgets SET data = $1, updated_at = $2 WHERE id = $3", *widget.data,
                        widget.updated_at, widget.id));
  return widget;
}

Result<Widget> rename_widget_to(const AppState& state, const Claims& user, std::string_view widget_id,
                                const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto widget = TRY(writable_widget(state, user, widget_id));
  widget.name = name;
  widget.updated_at = now_rfc3339();
  TRY(update_widget_row(state, "UPDATE widgets SET name = $1, updated_at = $2 WHERE id = $3", widget.name,
                        widget.updated_at, widget.id));
  return widget;
}

Result<Widget> set_widget_background_color(const AppState& state, const Claims& user, std::string_view widget_id,
                                           const std::optional<std::string>& color) {
  auto widget = TRY(writable_widget(state, user, widget_id));
  // An empty optional is bound as NULL, which clears the colour.
  widget.background_color = color;
  widget.updated_at = now_rfc3339();
  TRY(update_widget_row(state, "UPDATE widgets SET background_color = $1, updated_at = $2 WHERE id = $3",
                        widget.background_color, widget.updated_at, widget.id));
  return widget;
}

Result<Widget> set_widget_read_only(const AppState& state, const Claims& user, std::string_view widget_id,
                                    bool read_only) {
  auto widget = TRY(writable_widget(state, user, widget_id));
  widget.read_only = read_only;
  widget.updated_at = now_rfc3339();
  // The flag is bound as the integer 1 or 0.
  TRY(update_widget_row(state, "UPDATE widgets SET read_only = $1, updated_at = $2 WHERE id = $3",
                        static_cast<std::int64_t>(widget.read_only ? 1 : 0), widget.updated_at, widget.id));
  return widget;
}

Result<std::vector<Widget>> lay_out_widgets(const AppState& state, const Claims& user, std::string_view page_id,
                                            const std::vector<WidgetLayout>& layout) {
  TRY(require_page_access(state, page_id, user.sub, AccessLevel::Write));
  auto conn = TRY(state.db->get());
  {
    // The membership check and the updates share one write lock, so a widget moved away
    // meanwhile is not laid out on a page it no longer belongs to.
    auto tx = TRY(db::Tx::begin(conn));
    // The index below holds views into these strings, so `listed` must outlive it and must not
    // change while it is in use.
    const auto listed = TRY(db::query_all(
        tx.db(), "SELECT id FROM widgets WHERE page_id = $1", [](const db::Row& r) { return r.text("id"); },
        page_id));
    // Looked up, not searched for each item: a page of thousands of widgets is laid out in one call.
    const ViewIndex ids(std::vector<std::string_view>(listed.begin(), listed.end()));
    for (const auto& item : layout) {
      // The whole layout is checked before the first UPDATE, so one foreign id refuses the entire
      // call. The check is also what makes the updates by bare id acceptable: they carry no page
      // condition.
      if (ids.find(item.id) == ViewIndex::kNone)
        return fail(AppError::bad_request(fmt::format("widget {} does not belong to page {}", item.id, page_id)));
    }
    std::string now = now_rfc3339();
    // Widgets the layout leaves out keep their place. If an id appears twice, the later item wins,
    // because the updates run in list order.
    for (const auto& item : layout)
      TRY(db::exec(tx.db(),
                   "UPDATE widgets SET order_index = $1, column_span = $2, row_span = $3, column_offset = $4, "
                   "updated_at = $5 WHERE id = $6",
                   item.order_index, item.column_span, item.row_span, item.column_offset, now, item.id));
    TRY(tx.commit());
  }
  return db::query_all(conn.db(), kSelectPageWidgets, widget_from_row, page_id);
}

Result<Widget> move_widget_to_page(const AppState& state, const Claims& user, std::string_view widget_id,
                                   const std::string& page_id) {
  auto widget = TRY(writable_widget(state, user, widget_id));
  // Write access is needed on both pages: writable_widget covered the one the widget leaves, this
  // covers the one it goes to.
  TRY(require_page_access(state, page_id, user.sub, AccessLevel::Write));
  auto conn = TRY(state.db->get());
  // Index and update under one write lock, so widgets sent to one page at once get distinct
  // indexes.
  auto tx = TRY(db::Tx::begin(conn));
  if (!TRY(page_exists(tx.db(), page_id))) return fail(AppError::not_found("page not found"));
  // Cloud sync: the remote copy on the old page goes, the widget is created anew on the new one.
  TRY(sync::record_widget_move(tx.db(), widget.id, page_id));
  widget.page_id = page_id;
  // Puts the widget at the end of the target page. The row is still unchanged at this point, so a
  // move within its own page counts the widget itself: with indexes 0, 1 and 2, moving the first
  // one gives it 3.
  widget.order_index = TRY(next_order_index(tx.db(), page_id));
  widget.updated_at = now_rfc3339();
  auto changed =
      TRY(db::exec(tx.db(), "UPDATE widgets SET page_id = $1, order_index = $2, updated_at = $3 WHERE id = $4",
                   widget.page_id, widget.order_index, widget.updated_at, widget.id));
  // Returns before the commit, so the sync record written above is not kept for a move that did
  // not happen.
  if (changed == 0) return fail(AppError::not_found("widget not found"));
  TRY(tx.commit());
  return widget;
}

Status delete_widget_row(const AppState& state, const Claims& user, std::string_view widget_id) {
  TRY(require_widget_access(state, widget_id, user.sub, AccessLevel::Write));
  auto conn = TRY(state.db->get());
  auto tx = TRY(db::Tx::begin(conn));
  // Cloud sync: the remote id is remembered so the next push deletes the widget there too.
  TRY(sync::record_widget_removal(tx.db(), widget_id));
  // Comes after the sync record, which is written while the widget's row still exists. Both commit
  // together, so a removal is not remembered for a widget that stays.
  auto changed = TRY(db::exec(tx.db(), "DELETE FROM widgets WHERE id = $1", widget_id));
  if (changed == 0) return fail(AppError::not_found("widget not found"));
  TRY(tx.commit());
  return {};
}

// ---- website screenshots ----

ojson widget_data_object(const std::optional<std::string>& data) {
  // Absent, unreadable and non-object data all give a JSON null, so callers need a single
  // is_object test. screenshot_url makes that test itself.
  if (!data) return nullptr;
  // Stored data is read as stored (a cloud server's repeated member, values of any size).
  auto parsed = parse_stored_json(*data);
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::move(*parsed);
}

std::optional<std::string> screenshot_url(const ojson& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("url");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& url = it->get_ref<const std::string&>();
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  return url;
}

Result<Widget> store_widget_screenshot(const AppState& state, const Claims& user, const std::string& widget_id,
                                       const std::string& url, const std::vector<unsigned char>& png) {
  auto conn = TRY(state.db->get());
  auto tx = TRY(db::Tx::begin(conn));
  // Read again inside the transaction, because the capture took place before this call. The URL
  // check and the write then work on the same data, and a change saved in the meantime is not
  // overwritten with an older copy.
  auto widget = TRY(fetch_widget(tx.db(), widget_id));
  TRY(require_page_access(tx.db(), widget.page_id, user.sub, AccessLevel::Write));
  ojson data = widget_data_object(widget.data);
  // A picture of the old address must not be filed under a new one.
  if (screenshot_url(data) != url)
    return fail(AppError::conflict("the widget's URL changed while the screenshot was captured"));

  auto now = now_rfc3339();
  // Both members are added to the object just read, so its other members survive. The check above
  // has shown that `data` is an object with a URL. Base64 turns 3 bytes into 4 characters, so a
  // PNG of 300,000 bytes adds about 400,000 characters to the row. Two strings at the top level do
  // not deepen the nesting, so the depth limit is not affected.
  data["screenshot"] = "data:image/png;base64," + base64_encode(png);
  data["screenshotCapturedAt"] = now;
  widget.data = dump_json(data);
  widget.updated_at = now;
  TRY(db::exec(tx.db(), "UPDATE widgets SET data = $1, updated_at = $2 WHERE id = $3", *widget.data,
               widget.updated_at, widget.id));
  TRY(tx.commit());
  return widget;
}

}  // namespace drelva
