#include "mcp/server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <new>

#include "db/pool.h"
#include "db/query.h"
#include "base/log.h"
#include "mcp/catalogue.h"
#include "mcp/token_index.h"
#include "mcp/tokens.h"
#include "mcp/tools.h"
#include "domain/state.h"
#include "util/memory.h"
#include "util/time.h"
#include "util/utf8.h"
#include "domain/workspace_registry.h"

namespace drelva::mcp {

const std::string_view kInstructions =
    "Drelva is a workspace of folders containing pages; each page is a board of widgets (Rich Text, Text, diagrams, "
    "tables, calendars, scrum boards, \u2026). Find pages with `search` or `list_pages`, read one with `get_page`, "
    "and write with `create_page`, `add_text_widget` and `update_text_widget` (Markdown). Draw diagrams straight into "
    "a page with `add_diagram` and `update_diagram` (draw.io XML, shown in Drelva's embedded draw.io editor) rather "
    "than describing them in text; `add_code_widget`, `add_table_widget`, `add_website_widget`, `add_calendar` and "
    "`add_scrum_board` add the other widget kinds; calendars and scrum boards take more events and tasks with "
    "`add_calendar_events`, `add_scrum_tasks` and `update_scrum_task`. When results include 'open in Drelva' links, "
    "give people those when pointing them at a page or widget.";

namespace {

// A tool call's arguments are what the tool stores, read under stored data's bound, not a
// request's (util/json.h); the body's size limit still holds them.
constexpr std::string_view kArgumentsPath[] = {"params", "arguments"};
constexpr std::span<const std::string_view> kToolArguments = kArgumentsPath;
// A tool's name as an out-of-memory answer names it (the known ones are far shorter).
constexpr std::size_t kLongestToolName = 64;
// JSON-RPC's code for an error inside the server.
constexpr int kInternalError = -32603;

constexpr std::string_view kSwitchedOff =
    "the Claude connector is turned off in Drelva (account menu \u2192 Connect Claude)";

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A token that another workspace accepts: its user name there.
// A workspace the index names but that no longer opens or reads is passed over; one busy (or
// short of memory, thrown on) is the check's failure, not an unknown token.
Result<std::optional<std::string>> user_name_elsewhere(const AppState& state, const std::string& hash) {
  for (const auto& id : workspaces_holding_token(state.data_dir, state.workspace_id, hash)) {
    auto path = workspace_db_path(state.data_dir, id);
    if (!path) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec)) continue;
    std::optional<std::pair<std::string, std::optional<std::string>>> row;
    {
      auto pool = db::Pool::open(*path, 1);
      if (!pool) continue;
      auto conn = (*pool)->get();
      if (!conn) continue;
      auto found = db::query_opt(
          conn->db(),
          "SELECT u.username, t.expires_at FROM mcp_tokens t JOIN users u ON u.id = t.user_id WHERE t.token_hash = $1",
          [](const db::Row& r) { return std::make_pair(r.text("username"), r.opt_text("expires_at")); }, hash);
      if (!found && found.error().kind() == AppError::Kind::Busy) return std::unexpected(found.error());
      if (found) row = std::move(*found);
    }  // the pool closes before the next workspace is opened
    if (row && !token_expired(row->second)) return row->first;
  }
  return std::optional<std::string>();
}

}  // namespace

Result<bool> mcp_enabled(const AppState& state) {
  auto conn = TRY(state.db->get());
  return db::query_one(conn.db(), "SELECT enabled FROM mcp_settings WHERE id = 1",
                       [](const db::Row& row) { return row.boolean("enabled"); });
}

bool token_expired(const std::optional<std::string>& expires_at) {
  if (!expires_at) return false;
  auto expiry = parse_rfc3339(*expires_at);
  if (!expiry) return true;
  return to_utc_time(std::chrono::system_clock::now()) >= *expiry;
}

Result<std::optional<std::string>> resolve_token_user(const AppState& state, const std::string& token) {
  std::string hash = hash_token(token);
  struct TokenRow {
    std::string id, user_id;
    std::optional<std::string> expires_at;
  };
  {
    auto conn = TRY(state.db->get());
    auto token_row = TRY(db::query_opt(
        conn.db(), "SELECT id, user_id, expires_at FROM mcp_tokens WHERE token_hash = $1",
        [](const db::Row& row) { return TokenRow{row.text("id"), row.text("user_id"), row.opt_text("expires_at")}; },
        hash));
    if (token_row && !token_expired(token_row->expires_at)) {
      TRY(db::exec(conn.db(), "UPDATE mcp_tokens SET last_used_at = $1 WHERE id = $2", now_rfc3339(), token_row->id));
      return std::optional<std::string>(token_row->user_id);
    }
  }  // the connection goes back before other workspaces are opened
  auto name = TRY(user_name_elsewhere(state, hash));
  if (!name) return std::optional<std::string>();
  auto conn = TRY(state.db->get());
  return db::query_opt<std::string>(
      conn.db(), "SELECT id FROM users WHERE username = $1 OR username = $2 ORDER BY username = $2",
      [](const db::Row& row) { return row.text("id"); }, *name, std::string("guest"));
}

http::Response unauthorized_response(bool invalid_token) {
  ojson body = ojson::object();
  body["error"] = "a Drelva access token is required";
  auto r = http::Response::json(body, 401);
  r.set_header("WWW-Authenticate",
               invalid_token ? R"(Bearer realm="Drelva", error="invalid_token")" : R"(Bearer realm="Drelva")");
  return r;
}

http::Response jsonrpc_result(const ojson& id, ojson result) {
  ojson o = ojson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return http::Response::json(o);
}

http::Response jsonrpc_error(const ojson& id, int code, std::string_view message) {
  ojson o = ojson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  ojson e = ojson::object();
  e["code"] = code;
  e["message"] = message;
  o["error"] = std::move(e);
  return http::Response::json(o);
}

namespace {

// What a JSON-RPC call is doing, for the answer when it runs out of memory: kept outside the
// call, whose values are gone by then.
struct RpcCall {
  // The call as read, held here so that it is taken apart without allocating (util/json.h)
  // when the call runs out of memory.
  ojson message;
  ojson id = nullptr;
  std::string_view activity = "reading the request";
  std::string tool;
};

Result<http::Response> answer_rpc(const AppState& state, const http::Request& req, RpcCall& call) {
  auto auth = req.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!auth || !visible_ascii(*auth) || !auth->starts_with(kScheme)) return unauthorized_response(false);
  std::string token(trim_ascii(auth->substr(kScheme.size())));

  call.activity = "checking the token";
  auto user_id = TRY(resolve_token_user(state, token));
  if (!user_id) return unauthorized_response(true);
  call.activity = "reading the request";

  auto parsed = parse_ojson_strict(req.body, kToolArguments);
  if (!parsed) {
    const auto kind = parsed.error().kind;
    if (kind == JsonParseError::Kind::Syntax || kind == JsonParseError::Kind::DuplicateKey)
      return jsonrpc_error(nullptr, -32700, "parse error");
    // Valid JSON refused by a bound (memory, nesting, a number's range): what a route says of it.
    return jsonrpc_error(nullptr, -32600, http::body_json_refusal(parsed.error()).message());
  }
  call.message = std::move(*parsed);
  const ojson& msg = call.message;
  if (!msg.is_object()) return jsonrpc_error(nullptr, -32600, "expected one JSON-RPC request");
  auto method_it = msg.find("method");
  if (method_it == msg.end() || !method_it->is_string())
    return jsonrpc_error(nullptr, -32600, "expected one JSON-RPC request");
  const std::string& method = method_it->get_ref<const std::string&>();

  auto id_it = msg.find("id");
  if (id_it == msg.end()) return http::Response::empty(202);  // a notification runs nothing
  const ojson& id = *id_it;
  call.id = id;
  call.activity = "answering the request";

  static const ojson kNoParams = nullptr;
  auto params_it = msg.find("params");
  // Borrowed, not copied: a tool call's arguments may be megabytes of small values.
  const ojson& params = params_it == msg.end() ? kNoParams : *params_it;

  if (method == "initialize") {
    std::string version(kFallbackProtocolVersion);
    if (params.is_object()) {
      auto v = params.find("protocolVersion");
      if (v != params.end() && v->is_string()) {
        for (auto s : kSupportedProtocolVersions)
          if (v->get_ref<const std::string&>() == s) version = s;
      }
    }
    ojson result = ojson::object();
    result["protocolVersion"] = version;
    result["capabilities"] = ojson{{"tools", ojson{{"listChanged", false}}}};
    ojson info = ojson::object();
    info["name"] = "drelva";
    info["title"] = "Drelva";
    info["version"] = "1.0.0";
    result["serverInfo"] = std::move(info);
    result["instructions"] = kInstructions;
    return jsonrpc_result(id, std::move(result));
  }
  if (method == "ping") return jsonrpc_result(id, ojson::object());
  if (method == "tools/list") {
    ojson result = ojson::object();
    result["tools"] = tool_definitions();
    return jsonrpc_result(id, std::move(result));
  }
  if (method == "tools/call") {
    const ojson* name = nullptr;
    const ojson* arguments = nullptr;
    if (params.is_object()) {
      auto n = params.find("name");
      if (n != params.end() && n->is_string()) name = &*n;
      auto a = params.find("arguments");
      if (a != params.end()) arguments = &*a;
    }
    if (!name) return jsonrpc_error(id, -32602, "missing tool name");
    call.tool = utf8_shortened(name->get_ref<const std::string&>(), kLongestToolName);
    call.activity = "calling";
    static const ojson kNoArguments = ojson::object();
    auto outcome = call_tool(state, *user_id, name->get_ref<const std::string&>(), arguments ? *arguments : kNoArguments);
    ojson item = ojson::object();
    item["type"] = "text";
    item["text"] = std::move(outcome.text);
    ojson result = ojson::object();
    result["content"] = ojson::array({std::move(item)});
    result["isError"] = outcome.is_error;
    return jsonrpc_result(id, std::move(result));
  }
  return jsonrpc_error(id, -32601, fmt::format("method not found: {}", method));
}

}  // namespace

Result<http::Response> handle_jsonrpc(const AppState& state, const http::Request& req) {
  // The endpoint's own frame around a call: a call that runs out of memory is answered as a
  // JSON-RPC error of its own id, once its values are gone and the reserve is freed.
  RpcCall call;
  try {
    return answer_rpc(state, req, call);
  } catch (const std::bad_alloc&) {
    dismantle_json(call.message);
  }
  release_memory_reserve();
  std::string message = fmt::format("out of memory while {}", call.activity);
  if (!call.tool.empty()) message += " " + call.tool;
  log::error(log::kMcp, "{}", message);
  return jsonrpc_error(call.id, kInternalError, message);
}

Result<http::Response> mcp_post_handler(http::Ctx& ctx) {
  if (!TRY(mcp_enabled(ctx.st()))) {
    ojson body = ojson::object();
    body["error"] = kSwitchedOff;
    auto reply = http::Response::json(body, 503);
    reply.refusal = true;
    return reply;
  }
  return handle_jsonrpc(ctx.st(), ctx.req);
}

Result<http::Response> mcp_method_not_allowed_handler(http::Ctx&) {
  auto reply = http::Response::empty(405);
  reply.set_header("Allow", "POST");
  return reply;
}

}  // namespace drelva::mcp
