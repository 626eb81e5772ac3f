#pragma once
// Widget creation, loading and changes over HTTP.
#include "http/handler.h"

namespace drelva::routes {

// /api/pages/:id/widgets
Result<http::Response> list_page_widgets(http::Ctx& ctx);    // GET
Result<http::Response> create_widget(http::Ctx& ctx);        // POST
Result<http::Response> update_widget_layout(http::Ctx& ctx);  // PUT  /api/pages/:id/widgets/layout

// /api/widgets/:id
Result<http::Response> get_widget(http::Ctx& ctx);                      // GET
Result<http::Response> rename_widget(http::Ctx& ctx);                   // PUT
Result<http::Response> delete_widget(http::Ctx& ctx);                   // DELETE
Result<http::Response> update_widget_data_route(http::Ctx& ctx);        // PUT   .../data
Result<http::Response> duplicate_widget_route(http::Ctx& ctx);          // POST  .../duplicate
Result<http::Response> move_widget(http::Ctx& ctx);                     // PATCH .../move
Result<http::Response> update_widget_background_color(http::Ctx& ctx);  // PUT   .../background-color
Result<http::Response> update_widget_read_only(http::Ctx& ctx);         // PUT   .../read-only

}  // namespace drelva::routes
