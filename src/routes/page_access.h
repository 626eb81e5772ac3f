#pragma once
// Grants of a page to users and teams, kept by the page's creator only.
#include <string>
#include <string_view>

#include "error.h"
#include "http/handler.h"
#include "permissions.h"

namespace drelva::routes {

// Exactly "read" or "write"; anything else is BadRequest.
Result<AccessLevel> parse_access_level(std::string_view text);
// creator, user_grants (by user name), team_grants (by team name).
Result<ojson> load_access_summary(SQLite::Database& db, const std::string& page_id);

Result<http::Response> get_page_access(http::Ctx& ctx);
Result<http::Response> grant_user_access(http::Ctx& ctx);
Result<http::Response> revoke_user_access(http::Ctx& ctx);
Result<http::Response> grant_team_access(http::Ctx& ctx);
Result<http::Response> revoke_team_access(http::Ctx& ctx);

}  // namespace drelva::routes
