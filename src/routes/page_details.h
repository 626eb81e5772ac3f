#pragma once
// Ratings, tags and comments of pages.
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "domain/records.h"
#include "domain/responses.h"

namespace drelva::routes {

Result<http::Response> get_page_details(http::Ctx& ctx);    // GET    /api/pages/:id/details
Result<http::Response> rate_page(http::Ctx& ctx);           // PUT    /api/pages/:id/rating
Result<http::Response> unrate_page(http::Ctx& ctx);         // DELETE /api/pages/:id/rating
Result<http::Response> clear_page_details(http::Ctx& ctx);  // POST   /api/pages/:id/details/clear
Result<http::Response> get_page_tags(http::Ctx& ctx);       // GET    /api/pages/:id/tags
Result<http::Response> attach_page_tag(http::Ctx& ctx);     // POST   /api/pages/:id/tags
Result<http::Response> detach_page_tag(http::Ctx& ctx);     // DELETE /api/pages/:id/tags/:tag_id
Result<http::Response> list_page_comments(http::Ctx& ctx);  // GET    /api/pages/:id/comments
Result<http::Response> add_page_comment(http::Ctx& ctx);    // POST   /api/pages/:id/comments

}  // namespace drelva::routes
