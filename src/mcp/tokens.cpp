/*
 * Creates, lists and revokes the personal tokens of the MCP endpoint. The plain token leaves the
 * process only in the reply that creates it, since the table receives just its hash; a listing can
 * therefore show names and times but not the token. Listing and revoking both filter by the
 * signed-in user's id, which keeps one user's connections out of another's reach.
 */
#include "mcp/tokens.h"

#include "db/query.h"
#include "mcp/bridge.h"
#include "domain/state.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::mcp {

std::string generate_mcp_token() {
  auto bytes = random_bytes(32);
  // 32 bytes are ten groups of 3 (40 characters) and 2 bytes more (3 characters), so 43 follow the
  // 4 of the prefix.
  return "drl_" + base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Short of memory it throws std::bad_alloc, answered as that, not as a hash no token has.
std::string hash_token(std::string_view token) { return sha256_hex({token}); }

std::string mcp_url(unsigned short port) { return local_api_base_url(port) + "/mcp"; }
std::string mcp_url(const http::Request& req) { return mcp_url(req.local_port); }

Result<NewToken> create_token(const AppState& state, const std::string& user_id, const std::string& name) {
  NewToken token{new_uuid(), generate_mcp_token()};
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(),
               "INSERT INTO mcp_tokens (id, user_id, kind, name, token_hash, created_at)\n"
               "         VALUES ($1, $2, 'personal', $3, $4, $5)",
               token.id, user_id, name, hash_token(token.token), now_rfc3339()));
  return token;
}

Result<http::Response> create_token_handler(http::Ctx& ctx) {
  auto name = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("name"); }));
  // Trimmed before the check, so a name of spaces is refused and " laptop " is stored as "laptop".
  std::string trimmed(trim_ws(name));
  if (trimmed.empty()) return fail(AppError::bad_request("name is required"));
  auto token = TRY(create_token(ctx.st(), ctx.user().sub, trimmed));
  ojson out = ojson::object();
  out["id"] = token.id;
  out["token"] = token.token;
  return http::Response::json(out);
}

Result<http::Response> list_connections_handler(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto rows = TRY(db::query_all(
      conn.db(),
      "SELECT id, kind, name, created_at, last_used_at FROM mcp_tokens\n"
      "         WHERE user_id = $1 ORDER BY created_at DESC",
      [](const db::Row& r) {
        ojson o = ojson::object();
        o["id"] = r.text("id");
        o["kind"] = r.text("kind");
        o["name"] = r.text("name");
        o["created_at"] = r.text("created_at");
        auto used = r.opt_text("last_used_at");
        // A token not used yet keeps the key with null, so the entries all have the same shape.
        o["last_used_at"] = used ? ojson(*used) : ojson(nullptr);
        return o;
      },
      ctx.user().sub));
  ojson out = ojson::object();
  out["mcp_url"] = mcp_url(ctx.req);
  // Set before the loop, so a user without tokens gets an empty array and not a missing key.
  out["connections"] = ojson::array();
  for (auto& row : rows) out["connections"].push_back(std::move(row));
  return http::Response::json(out);
}

Result<http::Response> revoke_connection_handler(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto removed = TRY(db::exec(conn.db(), "DELETE FROM mcp_tokens WHERE id = $1 AND user_id = $2", ctx.param("id"),
                              ctx.user().sub));
  // No row removed means the id is unknown or belongs to another user; the answer is the same for
  // both, so it doesn't reveal which.
  if (removed == 0) return fail(AppError::not_found("connection not found"));
  return http::Response::deleted();
}

}  // namespace drelva::mcp
