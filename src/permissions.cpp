/*
 * Answers what a user may do with a page or a widget. Lookups in page_effective_access give an
 * optional level, where empty means no access; the require functions turn that into the level held
 * or a forbidden error, and a widget is judged by the page it belongs to. Creator checks read the
 * pages table instead. Overloads taking a pool borrow connections for the lookup, and those taking
 * the application state pass on its pool.
 */
#include "permissions.h"

#include "db/pool.h"
#include "db/query.h"
#include "state.h"

namespace drelva {

const char* access_level_text(AccessLevel level) { return level == AccessLevel::Write ? "write" : "read"; }

// Only the exact text "write" grants writing; any other value, "Write" included, falls back to
// Read. A row therefore always means at least read access.
AccessLevel access_level_from_view(std::string_view text) {
  return text == "write" ? AccessLevel::Write : AccessLevel::Read;
}

// Several rows may apply to one user and page. The sort ranks "write" as 2 and everything else as
// 1, so with a "read" and a "write" row the limit keeps "write". build_folder_tree applies the
// same rule in memory, and the two must stay in step.
Result<std::optional<AccessLevel>> effective_page_access(SQLite::Database& db, std::string_view page_id,
                                                         std::string_view user_id) {
  auto level = TRY(db::query_opt(db,
                                 "SELECT access_level FROM page_effective_access\n"
                                 "WHERE page_id = $1 AND user_id = $2\n"
                                 "ORDER BY CASE access_level WHEN 'write' THEN 2 ELSE 1 END DESC\n"
                                 "LIMIT 1",
                                 [](const db::Row& r) { return r.text("access_level"); }, page_id, user_id));
  // No row is a successful answer meaning no access; a failed query has already returned through
  // TRY.
  if (!level) return std::optional<AccessLevel>();
  return std::optional<AccessLevel>(access_level_from_view(*level));
}

// Includes pages of any level, so membership proves read access but says nothing about writing.
// One query serves a caller that has many pages to test.
Result<std::unordered_set<std::string>> pages_with_access(SQLite::Database& db, std::string_view user_id) {
  auto pages = db::query_all(db, "SELECT DISTINCT page_id FROM page_effective_access WHERE user_id = $1",
                             [](const db::Row& r) { return r.text("page_id"); }, user_id);
  if (!pages) return fail(pages.error());
  // Moves the strings out of the query's vector, which is dropped right after.
  return std::unordered_set<std::string>(std::make_move_iterator(pages->begin()), std::make_move_iterator(pages->end()));
}

Result<std::optional<AccessLevel>> effective_page_access(const db::Pool& pool, std::string_view page_id,
                                                         std::string_view user_id) {
  auto conn = TRY(pool.get());
  return effective_page_access(conn.db(), page_id, user_id);
}

Result<std::optional<AccessLevel>> effective_page_access(const AppState& state, std::string_view page_id,
                                                         std::string_view user_id) {
  return effective_page_access(*state.db, page_id, user_id);
}

namespace {
// Gives separate messages for no access and too little access, and returns the level held, which
// may be higher than the one required.
Result<AccessLevel> check_level(const std::optional<AccessLevel>& level, AccessLevel required) {
  if (!level) return fail(AppError::forbidden(kNoPageAccessMessage));
  // Relies on Read ordering below Write in the enum: Read held with Write required fails, Write
  // held with Read required passes.
  if (*level < required) return fail(AppError::forbidden(kInsufficientPageAccessMessage));
  return *level;
}
}  // namespace

// A page id without an access row is forbidden, whether or not such a page exists; this check
// never answers "not found".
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
  return std::move(*page_id);
}

Result<std::string> widget_page_id(const db::Pool& pool, std::string_view widget_id) {
  auto conn = TRY(pool.get());
  return widget_page_id(conn.db(), widget_id);
}

Result<std::string> widget_page_id(const AppState& state, std::string_view widget_id) {
  return widget_page_id(*state.db, widget_id);
}

// The widget is resolved first, so an unknown one is "not found" before access is considered.
// Returns the page id to spare the caller a second lookup.
Result<std::string> require_widget_access(SQLite::Database& db, std::string_view widget_id, std::string_view user_id,
                                          AccessLevel required) {
  auto page_id = TRY(widget_page_id(db, widget_id));
  TRY(require_page_access(db, page_id, user_id, required));
  return page_id;
}

// Borrows a connection for each of the two lookups in turn. Code inside a transaction needs the
// database overload, which keeps both on its own connection.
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

// Stricter than write access: a user with the "write" level who did not create the page is
// refused.
Status require_page_creator(SQLite::Database& db, std::string_view page_id, std::string_view user_id) {
  auto creator = TRY(db::query_opt(db, "SELECT creator_id FROM pages WHERE id = $1",
                                   [](const db::Row& r) { return r.text("creator_id"); }, page_id));
  if (!creator) return fail(AppError::not_found("page not found"));
  if (*creator != user_id) return fail(AppError::forbidden(kOnlyCreatorMessage));
  return {};
}

Status require_page_creator(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  // Held in a local so that the connection stays borrowed until the check has finished.
  auto conn = TRY(pool.get());
  return require_page_creator(conn.db(), page_id, user_id);
}

Status require_page_creator(const AppState& state, std::string_view page_id, std::string_view user_id) {
  return require_page_creator(*state.db, page_id, user_id);
}

}  // namespace drelva
