#include "routes/teams.h"

#include "db/query.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

// TeamWithMembers: the team's four members, then `members`.
ojson team_with_members(const Team& t, const std::vector<UserResponse>& members) {
  ojson o = to_json(t);
  ojson list = ojson::array();
  for (const auto& m : members) list.push_back(to_json(m));
  o["members"] = std::move(list);
  return o;
}

Result<ojson> team_reply(SQLite::Database& db, const Team& team) {
  return team_with_members(team, TRY(load_team_members(db, team.id)));
}

Result<std::string> name_body(const http::Request& req) {
  return http::body<std::string>(req, [](http::BodyReader& r) { return r.req_string("name"); });
}

}  // namespace

Result<Team> load_team(SQLite::Database& db, const std::string& team_id) {
  auto team = TRY(db::query_opt(db, "SELECT * FROM teams WHERE id = $1", read_team, team_id));
  if (!team) return fail(AppError::not_found("team not found"));
  return std::move(*team);
}

Result<std::vector<UserResponse>> load_team_members(SQLite::Database& db, const std::string& team_id) {
  auto users = TRY(db::query_all(
      db,
      "SELECT u.* FROM users u JOIN team_members tm ON tm.user_id = u.id WHERE tm.team_id = $1 ORDER BY u.username",
      read_user, team_id));
  std::vector<UserResponse> members;
  members.reserve(users.size());
  for (const auto& user : users) members.push_back(UserResponse::from(user));
  return members;
}

Result<http::Response> list_teams(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  return http::Response::json(to_json_array(TRY(db::query_all(conn.db(), "SELECT * FROM teams ORDER BY name", read_team))));
}

Result<http::Response> create_team(http::Ctx& ctx) {
  auto name = TRY(name_body(ctx.req));
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  Team team;
  team.id = new_uuid();
  team.name = name;
  team.created_at = now_rfc3339();
  team.updated_at = team.created_at;
  auto conn = TRY(ctx.st().db->get());
  TRY(db::exec(conn.db(), "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, $2, $3, $4)", team.id,
               team.name, team.created_at, team.updated_at));
  return http::Response::json(to_json(team));
}

Result<http::Response> get_team(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto team = TRY(load_team(conn.db(), ctx.param("id")));
  return http::Response::json(TRY(team_reply(conn.db(), team)));
}

Result<http::Response> update_team(http::Ctx& ctx) {
  auto name = TRY(name_body(ctx.req));
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto conn = TRY(ctx.st().db->get());
  auto team = TRY(load_team(conn.db(), ctx.param("id")));
  team.name = name;
  team.updated_at = now_rfc3339();
  TRY(db::exec(conn.db(), "UPDATE teams SET name = $1, updated_at = $2 WHERE id = $3", team.name, team.updated_at,
               team.id));
  return http::Response::json(to_json(team));
}

Result<http::Response> delete_team(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM teams WHERE id = $1", ctx.param("id")));
  if (changed == 0) return fail(AppError::not_found("team not found"));
  return http::Response::deleted();
}

Result<http::Response> add_team_member(http::Ctx& ctx) {
  auto user_id = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("user_id"); }));
  auto conn = TRY(ctx.st().db->get());
  auto& db = conn.db();
  auto team = TRY(load_team(db, ctx.param("id")));
  if (!TRY(db::exists(db, "SELECT id FROM users WHERE id = $1", user_id)))
    return fail(AppError::not_found("user not found"));
  TRY(db::exec(db,
               "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3) "
               "ON CONFLICT(team_id, user_id) DO NOTHING",
               team.id, user_id, now_rfc3339()));
  return http::Response::json(TRY(team_reply(db, team)));
}

Result<http::Response> remove_team_member(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto& db = conn.db();
  auto team = TRY(load_team(db, ctx.param("id")));
  TRY(db::exec(db, "DELETE FROM team_members WHERE team_id = $1 AND user_id = $2", team.id, ctx.param("user_id")));
  return http::Response::json(TRY(team_reply(db, team)));
}

}  // namespace drelva::routes
