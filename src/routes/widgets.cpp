#include "routes/widgets.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"
#include "duplicate.h"
#include "permissions.h"
#include "state.h"
#include "sync/sync.h"
#include "util/text.h"
#include "util/time.h"
#include "widgets.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

Response widget_reply(const Result<Widget>& w) {
  if (!w) return Response::error(w.error());
  return Response::json(to_json(*w));
}

Response widgets_reply(const Result<std::vector<Widget>>& ws) {
  if (!ws) return Response::error(ws.error());
  return Response::json(to_json(*ws));
}

Status require_access(const AppState& st, std::string_view page_id, const Claims& user, AccessLevel level) {
  auto a = require_page_access(st, page_id, user.sub, level);
  if (!a) return fail(a.error());
  return {};
}

// fetch_widget followed by write access on its page.
Result<Widget> writable_widget(const AppState& st, const Claims& user, std::string_view id) {
  auto w = fetch_widget(*st.db, id);
  if (!w) return w;
  if (auto a = require_access(st, w->page_id, user, AccessLevel::Write); !a) return fail(a.error());
  return w;
}

Result<bool> page_exists(SQLite::Database& db, std::string_view page_id) {
  return db::exists(db, "SELECT id FROM pages WHERE id = $1", page_id);
}

struct LayoutItem {
  std::string id;
  std::int64_t order_index = 0;
  std::int64_t column_span = 0;
  std::int64_t row_span = 0;
  std::optional<std::int64_t> column_offset;
};

// Reads `widgets` as a list of layout items, reporting shape errors the way the body reader does.
std::vector<LayoutItem> read_layout_items(BodyReader& r) {
  std::vector<LayoutItem> items;
  const json* list = r.raw("widgets");
  if (!list) {
    r.req_string_array("widgets");  // reports the missing member
    return items;
  }
  if (!list->is_array()) {
    r.fail(fmt::format("widgets: invalid type: {}, expected a sequence",
                       list->is_null() ? "null" : list->is_object() ? "a map" : "a scalar"));
    return items;
  }
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  for (size_t i = 0; i < list->size(); ++i) {
    BodyReader ir((*list)[i]);
    LayoutItem it;
    it.id = ir.req_string("id");
    it.order_index = ir.req_i64("order_index");
    it.column_span = ir.req_i64("column_span");
    it.row_span = ir.req_i64("row_span");
    it.column_offset = ir.opt_i64("column_offset");
    if (auto e = ir.error()) {
      std::string_view detail = e->body;
      if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
      r.fail(fmt::format("widgets[{}]: {}", i, detail));
      return items;
    }
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace

Response list_page_widgets(Ctx& ctx) {
  return widgets_reply(load_page_widgets(ctx.st(), ctx.user(), ctx.param("id")));
}

Response create_widget(Ctx& ctx) {
  auto body = http::read_body<CreateWidgetRequest>(ctx.req, [](BodyReader& r) {
    CreateWidgetRequest q;
    q.name = r.req_string("name");
    q.widget_type = r.req_string("widget_type");
    q.column_span = r.opt_i64("column_span");
    q.row_span = r.opt_i64("row_span");
    q.column_offset = r.opt_i64("column_offset");
    q.order_index = r.opt_i64("order_index");
    return q;
  });
  if (!body) return body.error();
  return widget_reply(insert_widget(ctx.st(), ctx.user(), ctx.param("id"), *body));
}

Response get_widget(Ctx& ctx) { return widget_reply(load_widget(ctx.st(), ctx.user(), ctx.param("id"))); }

Response rename_widget(Ctx& ctx) {
  auto name = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("name"); });
  if (!name) return name.error();
  if (is_blank(*name)) return Response::error(AppError::bad_request("name cannot be empty"));
  const auto& st = ctx.st();
  auto w = writable_widget(st, ctx.user(), ctx.param("id"));
  if (!w) return Response::error(w.error());
  w->name = *name;
  w->updated_at = now_rfc3339();
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto up = db::exec(conn->db(), "UPDATE widgets SET name = $1, updated_at = $2 WHERE id = $3", w->name,
                     w->updated_at, w->id);
  if (!up) return Response::error(up.error());
  if (*up == 0) return Response::error(AppError::not_found("widget not found"));
  return widget_reply(w);
}

Response update_widget_data_route(Ctx& ctx) {
  auto data = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("data"); });
  if (!data) return data.error();
  return widget_reply(update_widget_data(ctx.st(), ctx.user(), ctx.param("id"), *data));
}

Response update_widget_background_color(Ctx& ctx) {
  auto color = http::read_body<std::optional<std::string>>(
      ctx.req, [](BodyReader& r) { return r.opt_string("background_color"); });
  if (!color) return color.error();
  const auto& st = ctx.st();
  auto w = writable_widget(st, ctx.user(), ctx.param("id"));
  if (!w) return Response::error(w.error());
  w->background_color = *color;
  w->updated_at = now_rfc3339();
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto up = db::exec(conn->db(), "UPDATE widgets SET background_color = $1, updated_at = $2 WHERE id = $3",
                     w->background_color, w->updated_at, w->id);
  if (!up) return Response::error(up.error());
  if (*up == 0) return Response::error(AppError::not_found("widget not found"));
  return widget_reply(w);
}

Response update_widget_read_only(Ctx& ctx) {
  auto flag = http::read_body<bool>(ctx.req, [](BodyReader& r) { return r.req_bool("read_only"); });
  if (!flag) return flag.error();
  const auto& st = ctx.st();
  auto w = writable_widget(st, ctx.user(), ctx.param("id"));
  if (!w) return Response::error(w.error());
  w->read_only = *flag;
  w->updated_at = now_rfc3339();
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto up = db::exec(conn->db(), "UPDATE widgets SET read_only = $1, updated_at = $2 WHERE id = $3",
                     static_cast<std::int64_t>(w->read_only ? 1 : 0), w->updated_at, w->id);
  if (!up) return Response::error(up.error());
  if (*up == 0) return Response::error(AppError::not_found("widget not found"));
  return widget_reply(w);
}

Response update_widget_layout(Ctx& ctx) {
  auto items = http::read_body<std::vector<LayoutItem>>(ctx.req, read_layout_items);
  if (!items) return items.error();
  const auto& st = ctx.st();
  const std::string& page_id = ctx.param("id");
  if (auto a = require_access(st, page_id, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());

  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  {
    // The membership check and the updates share one write lock, so a widget moved away
    // meanwhile is not laid out on a page it no longer belongs to.
    auto tx = db::Tx::begin(*conn);
    if (!tx) return Response::error(tx.error());
    auto ids = db::query_all(
        tx->db(), "SELECT id FROM widgets WHERE page_id = $1", [](const db::Row& r) { return r.text("id"); },
        page_id);
    if (!ids) return Response::error(ids.error());
    for (const auto& it : *items) {
      if (std::find(ids->begin(), ids->end(), it.id) == ids->end())
        return Response::error(
            AppError::bad_request(fmt::format("widget {} does not belong to page {}", it.id, page_id)));
    }
    std::string now = now_rfc3339();
    for (const auto& it : *items) {
      auto up = db::exec(tx->db(),
                         "UPDATE widgets SET order_index = $1, column_span = $2, row_span = $3, column_offset = $4, "
                         "updated_at = $5 WHERE id = $6",
                         it.order_index, it.column_span, it.row_span, it.column_offset, now, it.id);
      if (!up) return Response::error(up.error());
    }
    if (auto c = tx->commit(); !c) return Response::error(c.error());
  }

  return widgets_reply(db::query_all(conn->db(), "SELECT * FROM widgets WHERE page_id = $1 ORDER BY order_index",
                                     widget_from_row, page_id));
}

Response move_widget(Ctx& ctx) {
  auto target = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("page_id"); });
  if (!target) return target.error();
  const auto& st = ctx.st();
  auto w = writable_widget(st, ctx.user(), ctx.param("id"));
  if (!w) return Response::error(w.error());
  if (auto a = require_access(st, *target, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());

  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  // Index and update under one write lock, so widgets sent to one page at once get distinct
  // indexes.
  auto tx = db::Tx::begin(*conn);
  if (!tx) return Response::error(tx.error());
  auto exists = page_exists(tx->db(), *target);
  if (!exists) return Response::error(exists.error());
  if (!*exists) return Response::error(AppError::not_found("page not found"));
  auto index = next_order_index(tx->db(), *target);
  if (!index) return Response::error(index.error());

  // Cloud sync: the remote copy on the old page goes, the widget is created anew on the new one.
  if (auto r = sync::record_widget_move(tx->db(), w->id, *target); !r) return Response::error(r.error());

  w->page_id = *target;
  w->order_index = *index;
  w->updated_at = now_rfc3339();
  auto up = db::exec(tx->db(), "UPDATE widgets SET page_id = $1, order_index = $2, updated_at = $3 WHERE id = $4",
                     w->page_id, w->order_index, w->updated_at, w->id);
  if (!up) return Response::error(up.error());
  if (*up == 0) return Response::error(AppError::not_found("widget not found"));
  if (auto c = tx->commit(); !c) return Response::error(c.error());
  return widget_reply(w);
}

Response duplicate_widget_route(Ctx& ctx) {
  auto target = http::read_body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("page_id"); });
  if (!target) return target.error();
  const auto& st = ctx.st();
  auto source = fetch_widget(*st.db, ctx.param("id"));
  if (!source) return Response::error(source.error());
  if (auto a = require_access(st, source->page_id, ctx.user(), AccessLevel::Read); !a)
    return Response::error(a.error());
  if (auto a = require_access(st, *target, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());

  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return Response::error(tx.error());
  auto exists = page_exists(tx->db(), *target);
  if (!exists) return Response::error(exists.error());
  if (!*exists) return Response::error(AppError::not_found("page not found"));
  auto index = next_order_index(tx->db(), *target);
  if (!index) return Response::error(index.error());

  auto copy = duplicate_widget(*tx, *source, *target, *index);
  if (!copy) return Response::error(copy.error());
  if (auto c = tx->commit(); !c) return Response::error(c.error());
  return widget_reply(copy);
}

Response delete_widget(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  auto page_id = widget_page_id(*st.db, id);
  if (!page_id) return Response::error(page_id.error());
  if (auto a = require_access(st, *page_id, ctx.user(), AccessLevel::Write); !a) return Response::error(a.error());
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return Response::error(tx.error());
  // Cloud sync: remember the remote id so the next push deletes the widget there too.
  if (auto r = sync::record_widget_removal(tx->db(), id); !r) return Response::error(r.error());
  auto n = db::exec(tx->db(), "DELETE FROM widgets WHERE id = $1", id);
  if (!n) return Response::error(n.error());
  if (*n == 0) return Response::error(AppError::not_found("widget not found"));
  if (auto c = tx->commit(); !c) return Response::error(c.error());
  return Response::deleted();
}

}  // namespace drelva::routes
