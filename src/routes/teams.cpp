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

Result<ojson> team_reply(SQLite::Database& d, const Team& t) {
  auto members = load_team_members(d, t.id);
  if (!members) return fail(members.error());
  return team_with_members(t, *members);
}

std::expected<std::string, http::Response> name_body(const http::Request& req) {
  return http::read_body<std::string>(req, [](http::BodyReader& r) { return r.req_string("name"); });
}

Result<ojson> list_impl(const AppState& st) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT * FROM teams ORDER BY name", read_team);
  if (!rows) return fail(rows.error());
  ojson out = ojson::array();
  for (const auto& t : *rows) out.push_back(to_json(t));
  return out;
}

Result<ojson> create_impl(const AppState& st, const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  Team t;
  t.id = new_uuid();
  t.name = name;
  t.created_at = now_rfc3339();
  t.updated_at = t.created_at;
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto r = db::exec(conn->db(), "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, $2, $3, $4)", t.id,
                    t.name, t.created_at, t.updated_at);
  if (!r) return fail(r.error());
  return to_json(t);
}

Result<ojson> get_impl(const AppState& st, const std::string& id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto t = load_team(conn->db(), id);
  if (!t) return fail(t.error());
  return team_reply(conn->db(), *t);
}

Result<ojson> update_impl(const AppState& st, const std::string& id, const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto t = load_team(conn->db(), id);
  if (!t) return fail(t.error());
  t->name = name;
  t->updated_at = now_rfc3339();
  auto r = db::exec(conn->db(), "UPDATE teams SET name = $1, updated_at = $2 WHERE id = $3", t->name, t->updated_at,
                    id);
  if (!r) return fail(r.error());
  return to_json(*t);
}

Result<ojson> add_member_impl(const AppState& st, const std::string& team_id, const std::string& user_id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& d = conn->db();
  auto t = load_team(d, team_id);
  if (!t) return fail(t.error());
  auto user = db::exists(d, "SELECT id FROM users WHERE id = $1", user_id);
  if (!user) return fail(user.error());
  if (!*user) return fail(AppError::not_found("user not found"));
  auto r = db::exec(d,
                    "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3) "
                    "ON CONFLICT(team_id, user_id) DO NOTHING",
                    team_id, user_id, now_rfc3339());
  if (!r) return fail(r.error());
  return team_reply(d, *t);
}

Result<ojson> remove_member_impl(const AppState& st, const std::string& team_id, const std::string& user_id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& d = conn->db();
  auto t = load_team(d, team_id);
  if (!t) return fail(t.error());
  auto r = db::exec(d, "DELETE FROM team_members WHERE team_id = $1 AND user_id = $2", team_id, user_id);
  if (!r) return fail(r.error());
  return team_reply(d, *t);
}

}  // namespace

Result<Team> load_team(SQLite::Database& d, const std::string& team_id) {
  auto row = db::query_opt(d, "SELECT * FROM teams WHERE id = $1", read_team, team_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("team not found"));
  return std::move(**row);
}

Result<std::vector<UserResponse>> load_team_members(SQLite::Database& d, const std::string& team_id) {
  auto rows = db::query_all(
      d,
      "SELECT u.* FROM users u JOIN team_members tm ON tm.user_id = u.id WHERE tm.team_id = $1 ORDER BY u.username",
      read_user, team_id);
  if (!rows) return fail(rows.error());
  std::vector<UserResponse> out;
  out.reserve(rows->size());
  for (const auto& u : *rows) out.push_back(UserResponse::from(u));
  return out;
}

http::Response list_teams(http::Ctx& ctx) { return http::reply(list_impl(ctx.st())); }

http::Response create_team(http::Ctx& ctx) {
  auto name = name_body(ctx.req);
  if (!name) return name.error();
  return http::reply(create_impl(ctx.st(), *name));
}

http::Response get_team(http::Ctx& ctx) { return http::reply(get_impl(ctx.st(), ctx.param("id"))); }

http::Response update_team(http::Ctx& ctx) {
  auto name = name_body(ctx.req);
  if (!name) return name.error();
  return http::reply(update_impl(ctx.st(), ctx.param("id"), *name));
}

http::Response delete_team(http::Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return http::Response::error(conn.error());
  auto n = db::exec(conn->db(), "DELETE FROM teams WHERE id = $1", ctx.param("id"));
  if (!n) return http::Response::error(n.error());
  if (*n == 0) return http::Response::error(AppError::not_found("team not found"));
  return http::Response::deleted();
}

http::Response add_team_member(http::Ctx& ctx) {
  auto user_id = http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("user_id"); });
  if (!user_id) return user_id.error();
  return http::reply(add_member_impl(ctx.st(), ctx.param("id"), *user_id));
}

http::Response remove_team_member(http::Ctx& ctx) {
  return http::reply(remove_member_impl(ctx.st(), ctx.param("id"), ctx.param("user_id")));
}

}  // namespace drelva::routes
