#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace drelva::mcp {

// "http://127.0.0.1:4000"
std::string local_api_base_url();

// Reads JSON-RPC lines from standard input, forwards each to `endpoint`, writes the replies to
// standard output; returns when input has ended and every request has been answered.
void bridge_run(const std::string& endpoint);

inline constexpr int kBridgeErrorCode = -32000;
// JSON-RPC's "internal error": the application answered with something that is not JSON.
inline constexpr int kInternalErrorCode = -32603;

// The error reply for a message with this id, or nullopt for a message without one.
std::optional<std::string> bridge_error_reply(const std::optional<json>& id, std::string_view message,
                                              int code = kBridgeErrorCode);

}  // namespace drelva::mcp
