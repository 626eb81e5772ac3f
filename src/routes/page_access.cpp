#include "routes/page_access.h"

#include "db/query.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

enum class Change { None, GrantUser, RevokeUser, GrantTeam, RevokeTeam };

Status write_change(SQLite::Database& d, Change change, const std::string& page_id, const std::string& grantee,
                    const std::string& level) {
  switch (change) {
    case Change::None: return {};
    case Change::GrantUser: {
      auto now = now_rfc3339();
      TRY(db::exec(d,
                   "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
                   "VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT(page_id, user_id) DO UPDATE SET access_level = excluded.access_level, "
                   "updated_at = excluded.updated_at",
                   page_id, grantee, level, now, now));
      return {};
    }
    case Change::GrantTeam: {
      auto now = now_rfc3339();
      TRY(db::exec(d,
                   "INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
                   "VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT(page_id, team_id) DO UPDATE SET access_level = excluded.access_level, "
                   "updated_at = excluded.updated_at",
                   page_id, grantee, level, now, now));
      return {};
    }
    case Change::RevokeUser:
      TRY(db::exec(d, "DELETE FROM page_user_access WHERE page_id = $1 AND user_id = $2", page_id, grantee));
      return {};
    case Change::RevokeTeam:
      TRY(db::exec(d, "DELETE FROM page_team_access WHERE page_id = $1 AND team_id = $2", page_id, grantee));
      return {};
  }
  return {};
}

// Every route: creator check, level check (PUT), the one write, then the summary.
Result<http::Response> run(http::Ctx& ctx, Change change, const std::string& grantee) {
  const bool is_grant = change == Change::GrantUser || change == Change::GrantTeam;
  std::string level;
  if (is_grant)
    level = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("access_level"); }));
  const AppState& st = ctx.st();
  const std::string& page_id = ctx.param("id");
  TRY(require_page_creator(*st.db, page_id, ctx.user().sub));
  if (is_grant) TRY(parse_access_level(level));

  auto conn = TRY(st.db->get());
  TRY(write_change(conn.db(), change, page_id, grantee, level));
  return http::Response::json(TRY(load_access_summary(conn.db(), page_id)));
}

}  // namespace

Result<AccessLevel> parse_access_level(std::string_view text) {
  if (text == "read") return AccessLevel::Read;
  if (text == "write") return AccessLevel::Write;
  return fail(AppError::bad_request("access_level must be 'read' or 'write'"));
}

Result<ojson> load_access_summary(SQLite::Database& d, const std::string& page_id) {
  auto creator_id = TRY(db::query_opt(d, "SELECT creator_id FROM pages WHERE id = $1",
                                      [](const db::Row& r) { return r.text("creator_id"); }, page_id));
  if (!creator_id) return fail(AppError::not_found("page not found"));
  auto creator = TRY(db::query_one(d, "SELECT * FROM users WHERE id = $1", read_user, *creator_id));
  auto users = TRY(db::query_all(d,
                             "SELECT u.*, pua.access_level FROM users u "
                             "JOIN page_user_access pua ON pua.user_id = u.id "
                             "WHERE pua.page_id = $1 ORDER BY u.username",
                             read_user_access_row, page_id));
  auto teams = TRY(db::query_all(d,
                             "SELECT t.*, pta.access_level FROM teams t "
                             "JOIN page_team_access pta ON pta.team_id = t.id "
                             "WHERE pta.page_id = $1 ORDER BY t.name",
                             read_team_access_row, page_id));

  ojson out = ojson::object();
  out["creator"] = to_json(UserResponse::from(creator));
  ojson ug = ojson::array();
  for (const auto& row : users) {
    ojson g = ojson::object();
    g["user"] = to_json(UserResponse::from(row));
    g["access_level"] = row.access_level;
    ug.push_back(std::move(g));
  }
  out["user_grants"] = std::move(ug);
  ojson tg = ojson::array();
  for (const auto& row : teams) {
    ojson g = ojson::object();
    g["team"] = to_json(Team{row.id, row.name, row.created_at, row.updated_at});
    g["access_level"] = row.access_level;
    tg.push_back(std::move(g));
  }
  out["team_grants"] = std::move(tg);
  return out;
}

Result<http::Response> get_page_access(http::Ctx& ctx) { return run(ctx, Change::None, {}); }
Result<http::Response> grant_user_access(http::Ctx& ctx) { return run(ctx, Change::GrantUser, ctx.param("user_id")); }
Result<http::Response> revoke_user_access(http::Ctx& ctx) { return run(ctx, Change::RevokeUser, ctx.param("user_id")); }
Result<http::Response> grant_team_access(http::Ctx& ctx) { return run(ctx, Change::GrantTeam, ctx.param("team_id")); }
Result<http::Response> revoke_team_access(http::Ctx& ctx) { return run(ctx, Change::RevokeTeam, ctx.param("team_id")); }

}  // namespace drelva::routes
