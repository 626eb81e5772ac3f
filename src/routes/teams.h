#pragma once
// Teams and their members (accounts/teams.h holds the operations).
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> list_teams(http::Ctx& ctx);
Result<http::Response> create_team(http::Ctx& ctx);
Result<http::Response> get_team(http::Ctx& ctx);
Result<http::Response> update_team(http::Ctx& ctx);
Result<http::Response> delete_team(http::Ctx& ctx);
Result<http::Response> add_team_member(http::Ctx& ctx);
Result<http::Response> remove_team_member(http::Ctx& ctx);

}  // namespace drelva::routes
