#include "mcp/settings.h"

#include <filesystem>
#include <system_error>

#include "db/query.h"
#include "mcp/server.h"
#include "state.h"
#include "util/time.h"

namespace drelva::mcp {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

ojson settings_reply(bool enabled) {
  ojson o = ojson::object();
  o["enabled"] = enabled;
  o["bridge_command"] = current_exe_path();
  return o;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return utf8_lossy(p.native());
}

http::Response get_settings_handler(http::Ctx& ctx) {
  auto on = mcp_enabled(ctx.st());
  if (!on) return http::Response::error(on.error());
  return http::Response::json(settings_reply(*on));
}

http::Response put_settings_handler(http::Ctx& ctx) {
  auto enabled = http::read_body<bool>(ctx.req, [](http::BodyReader& r) { return r.req_bool("enabled"); });
  if (!enabled) return enabled.error();
  auto conn = ctx.st().db->get();
  if (!conn) return http::Response::error(conn.error());
  auto n = db::exec(conn->db(), "UPDATE mcp_settings SET enabled = $1, updated_at = $2 WHERE id = 1", *enabled,
                    now_rfc3339());
  if (!n) return http::Response::error(n.error());
  return http::Response::json(settings_reply(*enabled));
}

}  // namespace drelva::mcp
