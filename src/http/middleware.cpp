/*
 * Checks the authorization header, then the token, then that the token's user exists, so a request
 * refused for its header or token borrows no database connection.
 */
#include "http/middleware.h"

#include "auth/tokens.h"
#include "db/query.h"
#include "domain/state.h"

namespace drelva {

Result<Claims> require_auth(const http::Request& req, const AppState& state) {
  auto value = req.header("authorization");
  if (!value) return fail(AppError::unauthorized(kMissingAuthMessage));
  // Tab and printable ASCII pass; one other byte makes the header count as missing.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return fail(AppError::unauthorized(kMissingAuthMessage));
  if (!value->starts_with("Bearer ")) return fail(AppError::unauthorized(kExpectedBearerMessage));
  // 7 is the length of "Bearer ".
  auto claims = TRY(verify_token(value->substr(7), state.jwt_secret));
  if (!state.db) return fail(AppError::internal("database pool closed"));
  // Inside the request's scope this connection stays kept for the handler's queries.
  auto conn = TRY(state.db->get());
  // A token can outlive its account, so one that verifies isn't enough. A failed query returns its
  // own error here, not the account message.
  if (!TRY(db::exists(conn.db(), "SELECT 1 FROM users WHERE id = $1", claims.sub)))
    return fail(AppError::unauthorized(kAccountGoneMessage));
  return claims;
}

}  // namespace drelva
