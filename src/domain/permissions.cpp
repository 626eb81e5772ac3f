/*
 * Decides what a user may do with a page by looking up their level in the page_effective_access
 * view and comparing it with the level an operation needs. A widget is first resolved to its page
 * and then judged by that page's level, while creator checks compare the pages row itself.
 * Overloads stack: the AppState ones hand over their pool, and the Database ones run the SQL on
 * the caller's connection, so they can take part in a transaction the caller has open. The grant
 * functions at the end check the creator first, make their change, then read the summary back.
 */
#include "domain/permissions.h"

#include "db/pool.h"
#include "db/query.h"
#include "domain/records.h"
#include "domain/state.h"
#include "util/time.h"

namespace drelva {

const char* access_level_text(AccessLevel level) { return level == AccessLevel::Write ? "write" : "read"; }

// The lenient counterpart of parse_access_level: an unexpected text gives the lower level instead
// of failing the lookup, so it can never raise a user to Write.
AccessLevel access_level_from_view(std::string_view text) {
  return text == "write" ? AccessLevel::Write : AccessLevel::Read;
}

// The view can hold several rows for one user and page, one for each way the access arises. The
// CASE ranks 'write' as 2 and anything else as 1, so the strongest row comes first and LIMIT 1
// keeps it: a team's 'read' beside a personal 'write' gives Write.
Result<std::optional<AccessLevel>> effective_page_access(SQLite::Database& db, std::string_view page_id,
                                                         std::string_view user_id) {
  auto level = TRY(db::query_opt(db,
                                 "SELECT access_level FROM page_effective_access\n"
                                 "WHERE page_id = $1 AND user_id = $2\n"
                                 "ORDER BY CASE access_level WHEN 'write' THEN 2 ELSE 1 END DESC\n"
                                 "LIMIT 1",
                                 [](const db::Row& r) { return r.text("access_level"); }, page_id, user_id));
  // No row is a successful answer with an empty optional, kept apart from a failed query.
  // check_level is what turns it into Forbidden.
  if (!level) return std::optional<AccessLevel>();
  return std::optional<AccessLevel>(access_level_from_view(*level));
}

Result<std::unordered_set<std::string>> pages_with_access(SQLite::Database& db, std::string_view user_id) {
  auto pages = TRY(db::query_all(db, "SELECT DISTINCT page_id FROM page_effective_access WHERE user_id = $1",
                                 [](const db::Row& row) { return row.text("page_id"); }, user_id));
  // The ids are moved out of the vector, not copied, so `pages` must not be read after this.
  return std::unordered_set<std::string>(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
}

Result<std::optional<AccessLevel>> effective_page_access(const db::Pool& pool, std::string_view page_id,
                                                         std::string_view user_id) {
  // `conn` has to live until the query is done, since conn.db() refers to the connection it holds.
  auto conn = TRY(pool.get());
  return effective_page_access(conn.db(), page_id, user_id);
}

Result<std::optional<AccessLevel>> effective_page_access(const AppState& state, std::string_view page_id,
                                                         std::string_view user_id) {
  return effective_page_access(*state.db, page_id, user_id);
}

namespace {
// Turns a looked-up level into an answer, with separate messages for no access and too little. The
// comparison relies on the enum's numbers, so a new level must be placed in order of strength. It
// returns the level held, not the one required: asking for Read as a writer gives Write.
Result<AccessLevel> check_level(const std::optional<AccessLevel>& level, AccessLevel required) {
  if (!level) return fail(AppError::forbidden(kNoPageAccessMessage));
  if (*level < required) return fail(AppError::forbidden(kInsufficientPageAccessMessage));
  return *level;
}
}  // namespace

// The pages table is not consulted, so an id without rows in the view is answered with Forbidden,
// not NotFound. Callers that want "page not found" have to look the page up first.
Result<AccessLevel> require_page_access(SQLite::Database& db, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return check_level(TRY(effective_page_access(db, page_id, user_id)), required);
}

Result<AccessLevel> require_page_access(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return check_level(TRY(effective_page_access(pool, page_id, user_id)), required);
}

Result<AccessLevel> require_page_access(const AppState& state, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return require_page_access(*state.db, page_id, user_id, required);
}

Result<std::string> widget_page_id(SQLite::Database& db, std::string_view widget_id) {
  auto page_id = TRY(db::query_opt(db, "SELECT page_id FROM widgets WHERE id = $1",
                                   [](const db::Row& r) { return r.text("page_id"); }, widget_id));
  if (!page_id) return fail(AppError::not_found("widget not found"));
  // Dereferencing the optional gives an lvalue, so without std::move the string would be copied
  // into the Result.
  return std::move(*page_id);
}

Result<std::string> widget_page_id(const db::Pool& pool, std::string_view widget_id) {
  auto conn = TRY(pool.get());
  return widget_page_id(conn.db(), widget_id);
}

Result<std::string> widget_page_id(const AppState& state, std::string_view widget_id) {
  return widget_page_id(*state.db, widget_id);
}

Result<std::string> require_widget_access(SQLite::Database& db, std::string_view widget_id, std::string_view user_id,
                                          AccessLevel required) {
  auto page_id = TRY(widget_page_id(db, widget_id));
  // Only a failure matters here; the level is dropped because callers get the page id instead.
  TRY(require_page_access(db, page_id, user_id, required));
  return page_id;
}

// Each of the two lookups takes its own connection from the pool, so they are separate reads. To
// have both under one transaction, use the Database overload.
Result<std::string> require_widget_access(const db::Pool& pool, std::string_view widget_id, std::string_view user_id,
                                          AccessLevel required) {
  auto page_id = TRY(widget_page_id(pool, widget_id));
  TRY(require_page_access(pool, page_id, user_id, required));
  return page_id;
}

Result<std::string> require_widget_access(const AppState& state, std::string_view widget_id,
                                          std::string_view user_id, AccessLevel required) {
  return require_widget_access(*state.db, widget_id, user_id, required);
}

// Compares with creator_id in pages, not with the view, so even a Write grant does not pass.
Status require_page_creator(SQLite::Database& db, std::string_view page_id, std::string_view user_id) {
  auto creator = TRY(db::query_opt(db, "SELECT creator_id FROM pages WHERE id = $1",
                                   [](const db::Row& r) { return r.text("creator_id"); }, page_id));
  if (!creator) return fail(AppError::not_found("page not found"));
  if (*creator != user_id) return fail(AppError::forbidden(kOnlyCreatorMessage));
  return {};
}

Status require_page_creator(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  auto conn = TRY(pool.get());
  return require_page_creator(conn.db(), page_id, user_id);
}

Status require_page_creator(const AppState& state, std::string_view page_id, std::string_view user_id) {
  return require_page_creator(*state.db, page_id, user_id);
}

// ---- grants ----

Result<AccessLevel> parse_access_level(std::string_view text) {
  // The match is exact: "Write" or "read " with a trailing space is refused.
  if (text == "read") return AccessLevel::Read;
  if (text == "write") return AccessLevel::Write;
  return fail(AppError::bad_request("access_level must be 'read' or 'write'"));
}

// The user records read here include password_hash, so code that writes the summary out has to
// pick its fields.
Result<PageAccessSummary> page_access_summary(SQLite::Database& db, std::string_view page_id) {
  auto creator_id = TRY(db::query_opt(db, "SELECT creator_id FROM pages WHERE id = $1",
                                      [](const db::Row& row) { return row.text("creator_id"); }, page_id));
  if (!creator_id) return fail(AppError::not_found("page not found"));
  auto creator = TRY(db::query_one(db, "SELECT * FROM users WHERE id = $1", read_user, *creator_id));
  // Only access_level is taken from the grant table. Selecting pua.* as well would bring a second
  // created_at and updated_at, and the reader finds columns by name.
  auto users = TRY(db::query_all(db,
                                 "SELECT u.*, pua.access_level FROM users u "
                                 "JOIN page_user_access pua ON pua.user_id = u.id "
                                 "WHERE pua.page_id = $1 ORDER BY u.username",
                                 read_user_access_row, page_id));
  auto teams = TRY(db::query_all(db,
                                 "SELECT t.*, pta.access_level FROM teams t "
                                 "JOIN page_team_access pta ON pta.team_id = t.id "
                                 "WHERE pta.page_id = $1 ORDER BY t.name",
                                 read_team_access_row, page_id));

  return PageAccessSummary{std::move(creator), std::move(users), std::move(teams)};
}

Result<PageAccessSummary> page_access_of(const AppState& state, std::string_view page_id, std::string_view user_id) {
  TRY(require_page_creator(state, page_id, user_id));
  auto conn = TRY(state.db->get());
  return page_access_summary(conn.db(), page_id);
}

Result<PageAccessSummary> grant_page_access(const AppState& state, std::string_view page_id,
                                            std::string_view user_id, Grantee grantee, std::string_view grantee_id,
                                            std::string_view level) {
  // The creator check comes before the level check, so another user gets Forbidden even when the
  // level text is bad too.
  TRY(require_page_creator(state, page_id, user_id));
  // The parsed value is dropped, since the text itself is bound below. This call is what keeps
  // anything but "read" and "write" from being stored by this function.
  TRY(parse_access_level(level));
  auto conn = TRY(state.db->get());
  auto now = now_rfc3339();
  // Both statements take the same five parameters in the same order, so one exec serves either. On
  // a conflict only the level and updated_at change: granting "read" and later "write" leaves one
  // row with "write" and its first created_at.
  const char* sql = grantee == Grantee::User
                        ? "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
                          "VALUES ($1, $2, $3, $4, $5) "
                          "ON CONFLICT(page_id, user_id) DO UPDATE SET access_level = excluded.access_level, "
                          "updated_at = excluded.updated_at"
                        : "INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
                          "VALUES ($1, $2, $3, $4, $5) "
                          "ON CONFLICT(page_id, team_id) DO UPDATE SET access_level = excluded.access_level, "
                          "updated_at = excluded.updated_at";
  TRY(db::exec(conn.db(), sql, page_id, grantee_id, level, now, now));
  // Read on the connection that made the change, so the summary includes it.
  return page_access_summary(conn.db(), page_id);
}

// The number of deleted rows is not looked at: revoking a grant that does not exist gives the
// unchanged summary.
Result<PageAccessSummary> revoke_page_access(const AppState& state, std::string_view page_id,
                                             std::string_view user_id, Grantee grantee,
                                             std::string_view grantee_id) {
  TRY(require_page_creator(state, page_id, user_id));
  auto conn = TRY(state.db->get());
  const char* sql = grantee == Grantee::User ? "DELETE FROM page_user_access WHERE page_id = $1 AND user_id = $2"
                                             : "DELETE FROM page_team_access WHERE page_id = $1 AND team_id = $2";
  TRY(db::exec(conn.db(), sql, page_id, grantee_id));
  return page_access_summary(conn.db(), page_id);
}

}  // namespace drelva
