#pragma once
// Ratings, tags and comments of widgets over HTTP.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_widget_details(http::Ctx& ctx);     // GET    /api/widgets/:id/details
Result<http::Response> clear_widget_details(http::Ctx& ctx);   // POST   /api/widgets/:id/details/clear
Result<http::Response> rate_widget(http::Ctx& ctx);            // PUT    /api/widgets/:id/rating
Result<http::Response> unrate_widget(http::Ctx& ctx);          // DELETE /api/widgets/:id/rating
Result<http::Response> list_widget_tags_route(http::Ctx& ctx);  // GET    /api/widgets/:id/tags
Result<http::Response> attach_widget_tag(http::Ctx& ctx);      // POST   /api/widgets/:id/tags
Result<http::Response> detach_widget_tag(http::Ctx& ctx);      // DELETE /api/widgets/:id/tags/:tag_id
Result<http::Response> list_widget_comments(http::Ctx& ctx);   // GET    /api/widgets/:id/comments
Result<http::Response> create_widget_comment(http::Ctx& ctx);  // POST   /api/widgets/:id/comments

}  // namespace drelva::routes
