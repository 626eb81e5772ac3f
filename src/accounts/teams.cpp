/*
 * Keeps teams and their memberships in two SQL tables and answers with records or JSON. Each
 * operation takes one connection from the state's pool and uses it for all its statements.
 * Operations that need an existing team load it first through load_team, which supplies the
 * not-found error, and those that answer with members finish in members_reply, so the list is read
 * after the change.
 */
#include "accounts/teams.h"

#include "db/query.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::accounts {

namespace {

// query_opt reports a missing row as an empty optional, not an error; this turns it into NotFound,
// so callers can use the team directly.
Result<Team> load_team(SQLite::Database& db, std::string_view team_id) {
  auto team = TRY(db::query_opt(db, "SELECT * FROM teams WHERE id = $1", read_team, team_id));
  if (!team) return fail(AppError::not_found("team not found"));
  return std::move(*team);
}

// TeamWithMembers: the team's four members, then `members`.
Result<ojson> members_reply(SQLite::Database& db, const Team& team) {
  // The inner join leaves out a membership whose user row doesn't exist.
  auto users = TRY(db::query_all(
      db,
      "SELECT u.* FROM users u JOIN team_members tm ON tm.user_id = u.id WHERE tm.team_id = $1 ORDER BY u.username",
      read_user, team.id));
  ojson out = to_json(team);
  ojson members = ojson::array();
  for (const auto& user : users) members.push_back(to_json(UserResponse::from(user)));
  out["members"] = std::move(members);
  return out;
}

}  // namespace

Result<std::vector<Team>> list_teams(const AppState& state) {
  auto conn = TRY(state.db->get());
  return db::query_all(conn.db(), "SELECT * FROM teams ORDER BY name", read_team);
}

Result<Team> create_team(const AppState& state, const std::string& name) {
  // Checked before a connection is taken. Only blankness is tested: a name with spaces around it
  // is stored as given.
  if (is_blank(name)) return fail(AppError::bad_request("name is required"));
  Team team;
  team.id = new_uuid();
  team.name = name;
  team.created_at = now_rfc3339();
  // Copied rather than read from the clock again, so a new team has two equal times.
  team.updated_at = team.created_at;
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, $2, $3, $4)", team.id,
               team.name, team.created_at, team.updated_at));
  return team;
}

Result<ojson> team_with_members(const AppState& state, std::string_view team_id) {
  auto conn = TRY(state.db->get());
  return members_reply(conn.db(), TRY(load_team(conn.db(), team_id)));
}

Result<Team> rename_team(const AppState& state, std::string_view team_id, const std::string& name) {
  if (is_blank(name)) return fail(AppError::bad_request("name cannot be empty"));
  auto conn = TRY(state.db->get());
  // Loaded first for the not-found error and because the reply is the whole record, although only
  // two columns are written.
  auto team = TRY(load_team(conn.db(), team_id));
  team.name = name;
  team.updated_at = now_rfc3339();
  TRY(db::exec(conn.db(), "UPDATE teams SET name = $1, updated_at = $2 WHERE id = $3", team.name, team.updated_at,
               team.id));
  return team;
}

Status delete_team(const AppState& state, std::string_view team_id) {
  auto conn = TRY(state.db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM teams WHERE id = $1", team_id));
  // The number of deleted rows tells whether the team existed, which spares a look-up beforehand.
  if (changed == 0) return fail(AppError::not_found("team not found"));
  return {};
}

Result<ojson> add_team_member(const AppState& state, std::string_view team_id, std::string_view user_id) {
  auto conn = TRY(state.db->get());
  auto& db = conn.db();
  auto team = TRY(load_team(db, team_id));
  // Both ids are checked before the insert, so that a wrong one gets its own message instead of a
  // database error.
  if (!TRY(db::exists(db, "SELECT id FROM users WHERE id = $1", user_id)))
    return fail(AppError::not_found("user not found"));
  // On a repeated add the existing row stays, including its first created_at, and the reply is the
  // same as for a new member.
  TRY(db::exec(db,
               "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3) "
               "ON CONFLICT(team_id, user_id) DO NOTHING",
               team.id, user_id, now_rfc3339()));
  return members_reply(db, team);
}

Result<ojson> remove_team_member(const AppState& state, std::string_view team_id, std::string_view user_id) {
  auto conn = TRY(state.db->get());
  auto& db = conn.db();
  auto team = TRY(load_team(db, team_id));
  // The row count isn't looked at: removing someone who isn't a member succeeds and gives the
  // unchanged list.
  TRY(db::exec(db, "DELETE FROM team_members WHERE team_id = $1 AND user_id = $2", team.id, user_id));
  return members_reply(db, team);
}

}  // namespace drelva::accounts
