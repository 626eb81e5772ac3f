#pragma once
// Ratings, tags and comments of pages.
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "records.h"
#include "responses.h"

namespace drelva::routes {

// The page's rating, tag and comment summary as `user_id` sees it; no access check.
Result<DetailsResponse> load_page_details(const AppState& st, std::string_view page_id, std::string_view user_id);
// The page's tags by name, after a read-access check.
Result<std::vector<Tag>> list_page_tags(const AppState& st, std::string_view page_id, const Claims& user);

http::Response get_page_details(http::Ctx& ctx);    // GET    /api/pages/:id/details
http::Response rate_page(http::Ctx& ctx);           // PUT    /api/pages/:id/rating
http::Response unrate_page(http::Ctx& ctx);         // DELETE /api/pages/:id/rating
http::Response clear_page_details(http::Ctx& ctx);  // POST   /api/pages/:id/details/clear
http::Response get_page_tags(http::Ctx& ctx);       // GET    /api/pages/:id/tags
http::Response attach_page_tag(http::Ctx& ctx);     // POST   /api/pages/:id/tags
http::Response detach_page_tag(http::Ctx& ctx);     // DELETE /api/pages/:id/tags/:tag_id
http::Response list_page_comments(http::Ctx& ctx);  // GET    /api/pages/:id/comments
http::Response add_page_comment(http::Ctx& ctx);    // POST   /api/pages/:id/comments

}  // namespace drelva::routes
