#pragma once
// Widget creation, loading and changes over HTTP.
#include "http/handler.h"

namespace drelva::routes {

// /api/pages/:id/widgets
http::Response list_page_widgets(http::Ctx& ctx);    // GET
http::Response create_widget(http::Ctx& ctx);        // POST
http::Response update_widget_layout(http::Ctx& ctx);  // PUT  /api/pages/:id/widgets/layout

// /api/widgets/:id
http::Response get_widget(http::Ctx& ctx);                      // GET
http::Response rename_widget(http::Ctx& ctx);                   // PUT
http::Response delete_widget(http::Ctx& ctx);                   // DELETE
http::Response update_widget_data_route(http::Ctx& ctx);        // PUT   .../data
http::Response duplicate_widget_route(http::Ctx& ctx);          // POST  .../duplicate
http::Response move_widget(http::Ctx& ctx);                     // PATCH .../move
http::Response update_widget_background_color(http::Ctx& ctx);  // PUT   .../background-color
http::Response update_widget_read_only(http::Ctx& ctx);         // PUT   .../read-only

}  // namespace drelva::routes
