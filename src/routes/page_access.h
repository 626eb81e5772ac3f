#pragma once
// Grants of a page to users and teams, kept by the page's creator only (the rules are in
// permissions.h).
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_page_access(http::Ctx& ctx);
Result<http::Response> grant_user_access(http::Ctx& ctx);
Result<http::Response> revoke_user_access(http::Ctx& ctx);
Result<http::Response> grant_team_access(http::Ctx& ctx);
Result<http::Response> revoke_team_access(http::Ctx& ctx);

}  // namespace drelva::routes
