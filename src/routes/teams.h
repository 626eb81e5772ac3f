#pragma once
// Teams and their members. Any signed-in user may change any team.
#include <string>
#include <vector>

#include "error.h"
#include "http/handler.h"
#include "records.h"
#include "responses.h"

namespace drelva::routes {

// 404 "team not found" when there is no such team.
Result<Team> load_team(SQLite::Database& db, const std::string& team_id);
// Members ordered by user name.
Result<std::vector<UserResponse>> load_team_members(SQLite::Database& db, const std::string& team_id);

Result<http::Response> list_teams(http::Ctx& ctx);
Result<http::Response> create_team(http::Ctx& ctx);
Result<http::Response> get_team(http::Ctx& ctx);
Result<http::Response> update_team(http::Ctx& ctx);
Result<http::Response> delete_team(http::Ctx& ctx);
Result<http::Response> add_team_member(http::Ctx& ctx);
Result<http::Response> remove_team_member(http::Ctx& ctx);

}  // namespace drelva::routes
