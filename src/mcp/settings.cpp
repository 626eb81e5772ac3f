/*
 * Reads and writes the switch that turns a workspace's MCP endpoint on or off, and answers both
 * requests with the same object, so the reply to a PUT shows the state just stored.
 */
#include "mcp/settings.h"

#include <filesystem>
#include <system_error>

#include "db/query.h"
#include "mcp/server.h"
#include "domain/state.h"
#include "util/time.h"
#include "util/utf8.h"

namespace drelva::mcp {

namespace {

ojson settings_reply(bool enabled) {
  ojson o = ojson::object();
  o["enabled"] = enabled;
  o["bridge_command"] = current_exe_path();
  return o;
}

}  // namespace

std::string current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the reply still goes out, with an empty bridge_command.
  if (ec) return {};
  return sanitize_utf8(p.native());
}

Result<http::Response> get_settings_handler(http::Ctx& ctx) {
  return http::Response::json(settings_reply(TRY(mcp_enabled(ctx.st()))));
}

Result<http::Response> put_settings_handler(http::Ctx& ctx) {
  // Parsed before a connection is taken, so a rejected body changes nothing.
  auto enabled = TRY(http::body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("enabled"); }));
  auto conn = TRY(ctx.st().db->get());
  TRY(db::exec(conn.db(), "UPDATE mcp_settings SET enabled = $1, updated_at = $2 WHERE id = 1", enabled,
               now_rfc3339()));
  return http::Response::json(settings_reply(enabled));
}

}  // namespace drelva::mcp
