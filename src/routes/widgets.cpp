/*
 * Handles widgets over HTTP: reading, creating, changing, arranging, moving, duplicating and
 * deleting them. Each route reads its body into a typed value, then passes the whole signed-in
 * user and the path id to one domain operation, whose result becomes the reply. Bodies are parsed
 * in full before that call, so a shape error leaves stored widgets untouched. The layout body is
 * the one that needs its own reader, since it is a list of objects.
 */
#include "routes/widgets.h"

#include <fmt/format.h>

#include "domain/duplicate.h"
#include "domain/widgets.h"
#include "domain/state.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

// Reads `widgets` as a list of layout items, reporting shape errors the way the body reader does.
std::vector<WidgetLayout> read_layout_items(BodyReader& r) {
  std::vector<WidgetLayout> items;
  const json* list = r.raw("widgets");
  if (!list) {
    // Called only for its side effect of recording the error, which keeps the wording the same as
    // for other required arrays.
    r.req_string_array("widgets");  // reports the missing member
    return items;
  }
  if (!list->is_array()) {
    // The JSON kinds are folded into three words: `"widgets": 5` gives "widgets: invalid type: a
    // scalar, expected a sequence".
    r.fail(fmt::format("widgets: invalid type: {}, expected a sequence",
                       list->is_null() ? "null" : list->is_object() ? "a map" : "a scalar"));
    return items;
  }
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  for (size_t i = 0; i < list->size(); ++i) {
    // Each element gets its own reader, so its fields are checked like a body of their own and its
    // errors stay apart from the outer reader's.
    BodyReader item_reader((*list)[i]);
    WidgetLayout item;
    item.id = item_reader.req_string("id");
    item.order_index = item_reader.req_i64("order_index");
    item.column_span = item_reader.req_i64("column_span");
    item.row_span = item_reader.req_i64("row_span");
    item.column_offset = item_reader.opt_i64("column_offset");
    // Checked once after all five reads, because a failed read records its error and returns
    // instead of throwing. An item with a bad field is never added.
    if (auto text = item_reader.error_text()) {
      std::string_view detail = *text;
      // The nested text may open with the whole-body prefix. Cutting it leaves only the detail
      // after the index: a bad second item is reported as `widgets[1]: ` and the detail.
      if (detail.starts_with(kPrefix)) detail.remove_prefix(kPrefix.size());
      r.fail(fmt::format("widgets[{}]: {}", i, detail));
      // Stops at the first bad item. The list is then incomplete, and the error recorded in r is
      // what marks it as unusable.
      return items;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<Response> list_page_widgets(Ctx& ctx) {
  return Response::json(to_json(TRY(load_page_widgets(ctx.st(), ctx.user(), ctx.param("id")))));
}

Result<Response> create_widget(Ctx& ctx) {
  auto request = TRY(http::body<CreateWidgetRequest>(ctx.req, [](BodyReader& r) {
    CreateWidgetRequest q;
    q.name = r.req_string("name");
    q.widget_type = r.req_string("widget_type");
    // The placement fields may be left out; they reach insert_widget as nullopt rather than as a
    // made-up number.
    q.column_span = r.opt_i64("column_span");
    q.row_span = r.opt_i64("row_span");
    q.column_offset = r.opt_i64("column_offset");
    q.order_index = r.opt_i64("order_index");
    return q;
  }));
  return Response::json(to_json(TRY(insert_widget(ctx.st(), ctx.user(), ctx.param("id"), request))));
}

Result<Response> get_widget(Ctx& ctx) {
  return Response::json(to_json(TRY(load_widget(ctx.st(), ctx.user(), ctx.param("id")))));
}

Result<Response> rename_widget(Ctx& ctx) {
  auto name = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("name"); }));
  return Response::json(to_json(TRY(rename_widget_to(ctx.st(), ctx.user(), ctx.param("id"), name))));
}

Result<Response> update_widget_data_route(Ctx& ctx) {
  // `data` must be a JSON string, so a client sends structured data serialized into text, not as a
  // nested object.
  auto data = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("data"); }));
  return Response::json(to_json(TRY(update_widget_data(ctx.st(), ctx.user(), ctx.param("id"), data))));
}

Result<Response> update_widget_background_color(Ctx& ctx) {
  // The body's value is itself an optional: an absent color is valid input and is passed to the
  // setter as nullopt.
  auto color = TRY(http::body<std::optional<std::string>>(
      ctx.req, [](BodyReader& r) { return r.opt_string("background_color"); }));
  return Response::json(to_json(TRY(set_widget_background_color(ctx.st(), ctx.user(), ctx.param("id"), color))));
}

Result<Response> update_widget_read_only(Ctx& ctx) {
  // Required, unlike the color: leaving out the flag is an error and not taken as false.
  auto read_only = TRY(http::body<bool>(ctx.req, [](BodyReader& r) { return r.req_bool("read_only"); }));
  return Response::json(to_json(TRY(set_widget_read_only(ctx.st(), ctx.user(), ctx.param("id"), read_only))));
}

Result<Response> update_widget_layout(Ctx& ctx) {
  auto layout = TRY(http::body<std::vector<WidgetLayout>>(ctx.req, read_layout_items));
  // The whole list goes down in one call, so the domain operation sees all the items together.
  return Response::json(to_json(TRY(lay_out_widgets(ctx.st(), ctx.user(), ctx.param("id"), layout))));
}

Result<Response> move_widget(Ctx& ctx) {
  // The path names the widget and the body names the target page; duplicating follows the same
  // split.
  auto page_id = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("page_id"); }));
  return Response::json(to_json(TRY(move_widget_to_page(ctx.st(), ctx.user(), ctx.param("id"), page_id))));
}

Result<Response> duplicate_widget_route(Ctx& ctx) {
  auto page_id = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("page_id"); }));
  return Response::json(to_json(TRY(duplicate_widget_to_page(ctx.st(), ctx.user(), ctx.param("id"), page_id))));
}

Result<Response> delete_widget(Ctx& ctx) {
  // There is no row to send back after a delete, so success is answered with the fixed deleted
  // reply.
  TRY(delete_widget_row(ctx.st(), ctx.user(), ctx.param("id")));
  return Response::deleted();
}

}  // namespace drelva::routes
