#pragma once
// The frame every MCP tool call goes through: lookup by name, the acting user, the argument
// readers shared by the tools, error texts and the output limit.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/claims.h"
#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::mcp {

// A tool body: runs as `user_id` with the call's arguments (any JSON; tools only look members up
// by name) and answers a text or an error.
using ToolFn = Result<std::string> (*)(const AppState& state, const std::string& user_id, const ojson& args);

struct ToolRow {
  std::string_view name;
  ToolFn run;  // nullptr until the tool is built: the call answers like an unknown name
};

// One row per catalogue tool, in catalogue order.
std::span<const ToolRow> tool_table();

struct ToolOutcome {
  bool is_error = false;
  std::string text;
};

// Never a JSON-RPC error: every failure, an unknown name included, is is_error with a text.
ToolOutcome call_tool(const AppState& state, const std::string& user_id, std::string_view name, const ojson& args);

inline constexpr size_t kToolOutputLimit = 100'000;

// Trimmed, non-blank string member; BadRequest "`key` is required" otherwise.
Result<std::string> required_arg(const ojson& args, std::string_view key);
// Trimmed, non-blank string member, or nothing.
std::optional<std::string> optional_arg(const ojson& args, std::string_view key);
// The string member exactly as sent, or "".
std::string string_or_empty(const ojson& args, std::string_view key);

// The token's user as claims; Unauthorized "the token's account no longer exists" without a row.
Result<Claims> tool_user(const AppState& state, const std::string& user_id);

std::string tool_error_text(const AppError& e);
std::string widget_kind_label(std::string_view widget_type);
// Cuts at a UTF-8 boundary at or before `limit` bytes and says how many bytes were dropped.
std::string truncate_output(std::string text, size_t limit);

}  // namespace drelva::mcp
