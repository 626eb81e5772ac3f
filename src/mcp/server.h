#pragma once
// POST /mcp: one JSON-RPC 2.0 message per request, authenticated with a personal access token.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                  "2024-11-05"};
inline constexpr std::string_view kFallbackProtocolVersion = "2025-06-18";
extern const std::string_view kInstructions;

// The endpoint switch of this workspace.
Result<bool> mcp_enabled(const AppState& state);

// The acting user's id for a token, nullopt when no workspace accepts it. A token found here
// records its use; a token found only in another workspace maps to the local user of the same
// name, else to the guest account.
Result<std::optional<std::string>> resolve_token_user(const AppState& state, const std::string& token);
// No expiry never expires; text that is not an RFC 3339 time counts as expired.
bool token_expired(const std::optional<std::string>& expires_at);

http::Response unauthorized_response(bool invalid_token);
http::Response jsonrpc_result(const ojson& id, ojson result);
http::Response jsonrpc_error(const ojson& id, int code, std::string_view message);

// Authentication, parsing and dispatch of one posted message.
Result<http::Response> handle_jsonrpc(const AppState& state, const http::Request& req);

// POST /mcp
Result<http::Response> mcp_post_handler(http::Ctx& ctx);
// GET and DELETE /mcp: 405 with Allow: POST
Result<http::Response> mcp_method_not_allowed_handler(http::Ctx& ctx);

}  // namespace drelva::mcp
