/*
 * Reads, creates and updates widgets in the database and turns them into JSON. Rows become Widget
 * values through widget_from_row. The functions that take a user check rights on the widget's
 * page, Read for loading and Write for changing, before they return or store anything. Creation
 * runs in one transaction, so a widget is committed together with the rows its type needs.
 * Failures travel back as Result errors.
 */
#include "widgets.h"

#include <algorithm>

#include <sqlite3.h>
#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "permissions.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva {

namespace {

constexpr std::string_view kSelectWidget = "SELECT * FROM widgets WHERE id = $1";
// There is no second sort key, so widgets that share an order_index come in no guaranteed order.
constexpr std::string_view kSelectPageWidgets = "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index";

// Built from the same list that is_widget_type searches, so the message can't name other types
// than the check accepts.
std::string widget_type_message() {
  std::string list;
  for (auto k : kWidgetTypes) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return fmt::format("widget_type must be one of: {}", list);
}

}  // namespace

// The comparison is exact: other letter case or surrounding spaces make a type unknown.
bool is_widget_type(std::string_view kind) {
  return std::find(kWidgetTypes.begin(), kWidgetTypes.end(), kind) != kWidgetTypes.end();
}

// Decides which new widgets get a row in texts; a type added here gets one from insert_widget too.
bool is_text_kind(std::string_view kind) { return kind == "text" || kind == "richtext"; }

// Optional fields without a value are written as null, so the reader finds the same keys for each
// widget. data goes out as the text it is stored as, with no parsing here.
ojson to_json(const Widget& w) {
  ojson j = ojson::object();
  j["id"] = w.id;
  j["page_id"] = w.page_id;
  j["name"] = w.name;
  j["widget_type"] = w.widget_type;
  j["order_index"] = w.order_index;
  j["column_span"] = w.column_span;
  j["row_span"] = w.row_span;
  j["column_offset"] = w.column_offset ? ojson(*w.column_offset) : ojson(nullptr);
  j["data"] = w.data ? ojson(*w.data) : ojson(nullptr);
  j["background_color"] = w.background_color ? ojson(*w.background_color) : ojson(nullptr);
  j["read_only"] = w.read_only;
  j["remote_widget_id"] = w.remote_widget_id ? ojson(*w.remote_widget_id) : ojson(nullptr);
  j["created_at"] = w.created_at;
  j["updated_at"] = w.updated_at;
  return j;
}

ojson to_json(const std::vector<Widget>& ws) {
  ojson a = ojson::array();
  for (const auto& w : ws) a.push_back(to_json(w));
  return a;
}

// Columns are fetched by name, so the SELECT * queries don't depend on the column order of the
// table. The opt_ reads are for the fields that may be absent.
Widget widget_from_row(const db::Row& r) {
  Widget w;
  w.id = r.text("id");
  w.page_id = r.text("page_id");
  w.name = r.text("name");
  w.widget_type = r.text("widget_type");
  w.order_index = r.i64("order_index");
  w.column_span = r.i64("column_span");
  w.row_span = r.i64("row_span");
  w.column_offset = r.opt_i64("column_offset");
  w.data = r.opt_text("data");
  w.background_color = r.opt_text("background_color");
  w.read_only = r.boolean("read_only");
  w.remote_widget_id = r.opt_text("remote_widget_id");
  w.created_at = r.text("created_at");
  w.updated_at = r.text("updated_at");
  return w;
}

// Takes an open database, so it can run on a connection the caller already holds. A failed query
// and a missing widget give different errors.
Result<Widget> fetch_widget(SQLite::Database& db, std::string_view widget_id) {
  auto w = db::query_opt(db, kSelectWidget, widget_from_row, widget_id);
  if (!w) return fail(w.error());
  if (!*w) return fail(AppError::not_found("widget not found"));
  // The first * opens the Result and the second the optional row; both were checked above.
  return std::move(**w);
}

Result<Widget> fetch_widget(const db::Pool& pool, std::string_view widget_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  return fetch_widget(conn->db(), widget_id);
}

// An empty page gives 0, since MAX is NULL there and -1 + 1 = 0; indexes 0, 1 and 5 give 6, so
// gaps are not filled. The value is reserved by nothing, so the caller needs the write lock from
// this read to its insert.
Result<std::int64_t> next_order_index(SQLite::Database& db, std::string_view page_id) {
  try {
    db::Stmt st(db, "SELECT COALESCE(MAX(order_index), -1) + 1 FROM widgets WHERE page_id = $1");
    st.bind_all(page_id);
    if (!st.step()) return fail(AppError::no_row());
    return static_cast<std::int64_t>(sqlite3_column_int64(st.raw(), 0));
  } catch (const std::exception& e) {
    // Exceptions from preparing, binding or stepping the statement end here and leave as a Result
    // like other failures.
    return fail(db::error_from(e));
  }
}

// The widget is read before the rights are checked, because the row tells which page it is on. An
// unknown id is therefore reported as not found, whoever asks.
Result<Widget> load_widget(const AppState& state, const Claims& user, std::string_view widget_id) {
  auto w = fetch_widget(*state.db, widget_id);
  if (!w) return w;
  if (auto a = require_page_access(state, w->page_id, user.sub, AccessLevel::Read); !a) return fail(a.error());
  return w;
}

Result<std::vector<Widget>> load_page_widgets(const AppState& state, const Claims& user, std::string_view page_id) {
  // The page is given, so a refused user is turned away before the widgets are queried.
  if (auto a = require_page_access(state, page_id, user.sub, AccessLevel::Read); !a) return fail(a.error());
  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  return db::query_all(conn->db(), kSelectPageWidgets, widget_from_row, page_id);
}

Result<Widget> insert_widget(const AppState& state, const Claims& user, std::string_view page_id,
                             const CreateWidgetRequest& req) {
  // Checks that need no database come first. The name is only tested for blankness and is stored
  // as given, outer spaces included.
  if (is_blank(req.name)) return fail(AppError::bad_request("name is required"));
  if (!is_widget_type(req.widget_type)) return fail(AppError::bad_request(widget_type_message()));
  if (auto a = require_page_access(state, page_id, user.sub, AccessLevel::Write); !a) return fail(a.error());

  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  // The page check and the default index are read under the write lock, so two widgets created
  // at once on one page get distinct indexes and a page deleted meanwhile is reported as such.
  auto tx = db::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  auto& db = tx->db();
  // Looked up again although access was checked above, because the page could have gone before the
  // transaction began.
  auto page = db::exists(db, "SELECT id FROM pages WHERE id = $1", page_id);
  if (!page) return fail(page.error());
  if (!*page) return fail(AppError::not_found("page not found"));

  std::int64_t order_index = 0;
  if (req.order_index) {
    // A given index is stored as it is; the next free one is computed only when the request has
    // none.
    order_index = *req.order_index;
  } else {
    auto next = next_order_index(db, page_id);
    if (!next) return fail(next.error());
    order_index = *next;
  }

  Widget w;
  w.id = new_uuid();
  w.page_id = std::string(page_id);
  w.name = req.name;
  w.widget_type = req.widget_type;
  w.order_index = order_index;
  // A request without a size gets 4 columns by 2 rows. column_offset has no default and stays
  // absent.
  w.column_span = req.column_span.value_or(4);
  w.row_span = req.row_span.value_or(2);
  w.column_offset = req.column_offset;
  w.created_at = now_rfc3339();
  // Copied rather than read from the clock again, so a widget that was never changed has two equal
  // times.
  w.updated_at = w.created_at;

  // Columns not listed here, such as data and read_only, take the defaults of the table, while the
  // returned Widget has those of the struct; the two must agree.
  auto ins = db::exec(tx->db(),
                      "INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, "
                      "column_offset, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                      w.id, w.page_id, w.name, w.widget_type, w.order_index, w.column_span, w.row_span,
                      w.column_offset, w.created_at, w.updated_at);
  if (!ins) return fail(ins.error());
  // The empty row is written in the same transaction, so a text widget is not visible to others
  // without its text.
  if (is_text_kind(w.widget_type)) {
    auto t = db::exec(tx->db(),
                      "INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, '', $2, $3)", w.id,
                      w.created_at, w.created_at);
    if (!t) return fail(t.error());
  }
  // An AI chat widget starts with one session, in mode 'byok' and with no provider or model
  // chosen.
  if (w.widget_type == "aichat") {
    auto s = db::exec(tx->db(),
                      "INSERT INTO ai_chat_sessions (id, widget_id, mode, provider, model, created_at, updated_at) "
                      "VALUES ($1, $2, 'byok', NULL, NULL, $3, $4)",
                      new_uuid(), w.id, w.created_at, w.created_at);
    if (!s) return fail(s.error());
  }
  // Reached only when the inserts above worked; an error on the way returns without a commit.
  if (auto c = tx->commit(); !c) return fail(c.error());
  return w;
}

// The stored row is read for its page and for the reply, and the new data is set on that copy. The
// result is thus the widget as first read plus the two changed fields.
Result<Widget> update_widget_data(const AppState& state, const Claims& user, std::string_view widget_id,
                                  const std::string& data) {
  auto w = fetch_widget(*state.db, widget_id);
  if (!w) return w;
  if (auto a = require_page_access(state, w->page_id, user.sub, AccessLevel::Write); !a) return fail(a.error());
  w->data = data;
  w->updated_at = now_rfc3339();
  auto conn = state.db->get();
  if (!conn) return fail(conn.error());
  // Writes only these two columns, so a name or position changed since the read is not
  // overwritten. Between two updates of data, the later one stays.
  auto up = db::exec(conn->db(), "UPDATE widgets SET data = $1, updated_at = $2 WHERE id = $3", *w->data,
                     w->updated_at, w->id);
  if (!up) return fail(up.error());
  // The widget was deleted after it was read: nothing was stored.
  if (*up == 0) return fail(AppError::not_found("widget not found"));
  return w;
}

}  // namespace drelva
