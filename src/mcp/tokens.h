#pragma once
// Personal access tokens for the MCP endpoint. Only the SHA-256 of a token is stored.
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

// "drl_" + base64url (no padding) of 32 random bytes: 47 characters.
std::string generate_mcp_token();
// Lower-case hex SHA-256 of the token's bytes; std::bad_alloc when memory runs out.
std::string hash_token(std::string_view token);
// The endpoint on the local API's port: "http://127.0.0.1:4000/mcp" where 4000 is served.
std::string mcp_url(unsigned short port);
// The endpoint on the port of the server that took the request.
std::string mcp_url(const http::Request& req);

struct NewToken {
  std::string id;
  std::string token;
};
// Inserts a fresh personal token for `user_id` under `name` (already trimmed).
Result<NewToken> create_token(const AppState& state, const std::string& user_id, const std::string& name);

// POST /api/mcp/tokens
Result<http::Response> create_token_handler(http::Ctx& ctx);
// GET /api/mcp/connections
Result<http::Response> list_connections_handler(http::Ctx& ctx);
// DELETE /api/mcp/connections/:id
Result<http::Response> revoke_connection_handler(http::Ctx& ctx);

}  // namespace drelva::mcp
