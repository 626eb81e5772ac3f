#include "permissions.h"

#include "db/pool.h"
#include "db/query.h"
#include "state.h"

namespace drelva {

const char* access_level_text(AccessLevel level) { return level == AccessLevel::Write ? "write" : "read"; }

AccessLevel access_level_from_view(std::string_view text) {
  return text == "write" ? AccessLevel::Write : AccessLevel::Read;
}

Result<std::optional<AccessLevel>> effective_page_access(SQLite::Database& db, std::string_view page_id,
                                                         std::string_view user_id) {
  auto row = db::query_opt(db,
                           "SELECT access_level FROM page_effective_access\n"
                           "WHERE page_id = $1 AND user_id = $2\n"
                           "ORDER BY CASE access_level WHEN 'write' THEN 2 ELSE 1 END DESC\n"
                           "LIMIT 1",
                           [](const db::Row& r) { return r.text("access_level"); }, page_id, user_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AccessLevel>();
  return std::optional<AccessLevel>(access_level_from_view(**row));
}

Result<std::unordered_set<std::string>> pages_with_access(SQLite::Database& db, std::string_view user_id) {
  auto pages = db::query_all(db, "SELECT DISTINCT page_id FROM page_effective_access WHERE user_id = $1",
                             [](const db::Row& r) { return r.text("page_id"); }, user_id);
  if (!pages) return fail(pages.error());
  return std::unordered_set<std::string>(std::make_move_iterator(pages->begin()), std::make_move_iterator(pages->end()));
}

Result<std::optional<AccessLevel>> effective_page_access(const db::Pool& pool, std::string_view page_id,
                                                         std::string_view user_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  return effective_page_access(conn->db(), page_id, user_id);
}

namespace {
Result<AccessLevel> check_level(const Result<std::optional<AccessLevel>>& level, AccessLevel required) {
  if (!level) return fail(level.error());
  if (!*level) return fail(AppError::forbidden(kNoPageAccessMessage));
  if (**level < required) return fail(AppError::forbidden(kInsufficientPageAccessMessage));
  return **level;
}
}  // namespace

Result<AccessLevel> require_page_access(SQLite::Database& db, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return check_level(effective_page_access(db, page_id, user_id), required);
}

Result<AccessLevel> require_page_access(const db::Pool& pool, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return check_level(effective_page_access(pool, page_id, user_id), required);
}

Result<AccessLevel> require_page_access(const AppState& state, std::string_view page_id, std::string_view user_id,
                                        AccessLevel required) {
  return require_page_access(*state.db, page_id, user_id, required);
}

Result<std::string> widget_page_id(SQLite::Database& db, std::string_view widget_id) {
  auto row = db::query_opt(db, "SELECT page_id FROM widgets WHERE id = $1",
                           [](const db::Row& r) { return r.text("page_id"); }, widget_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("widget not found"));
  return std::move(**row);
}

Result<std::string> widget_page_id(const db::Pool& pool, std::string_view widget_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  return widget_page_id(conn->db(), widget_id);
}

Status require_page_creator(SQLite::Database& db, std::string_view page_id, std::string_view user_id) {
  auto row = db::query_opt(db, "SELECT creator_id FROM pages WHERE id = $1",
                           [](const db::Row& r) { return r.text("creator_id"); }, page_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("page not found"));
  if (**row != user_id) return fail(AppError::forbidden(kOnlyCreatorMessage));
  return {};
}

Status require_page_creator(const db::Pool& pool, std::string_view page_id, std::string_view user_id) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  return require_page_creator(conn->db(), page_id, user_id);
}

Result<std::optional<AccessLevel>> effective_page_access(const AppState& state, std::string_view page_id,
                                                         std::string_view user_id) {
  return effective_page_access(*state.db, page_id, user_id);
}

Result<std::string> widget_page_id(const AppState& state, std::string_view widget_id) {
  return widget_page_id(*state.db, widget_id);
}

Status require_page_creator(const AppState& state, std::string_view page_id, std::string_view user_id) {
  return require_page_creator(*state.db, page_id, user_id);
}

}  // namespace drelva
