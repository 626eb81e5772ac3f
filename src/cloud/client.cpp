/*
 * Sends JSON requests to the cloud account server and supplies the helpers its callers need around
 * them. A caller takes the trimmed base address, appends a path, sends, and then judges the status
 * itself, since an HTTP error status still counts as a reply here.
 */
#include "cloud/client.h"

#include "net/http_client.h"
#include "domain/state.h"

namespace drelva::cloud {

std::chrono::milliseconds request_timeout() {
  // Both limits read the same variable, so setting it also replaces the shorter default of the
  // Google check.
  return net::env_milliseconds("DRELVA_CLOUD_TIMEOUT_MS").value_or(std::chrono::milliseconds(15000));
}

std::chrono::milliseconds google_config_timeout() {
  return net::env_milliseconds("DRELVA_CLOUD_TIMEOUT_MS").value_or(std::chrono::milliseconds(5000));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::expected<HttpReply, std::string> send(std::string_view method, const std::string& url,
                                           const std::optional<ojson>& body, const CallOptions& opts) {
  net::Request request(std::string(method), url);
  request.header("accept", "application/json");
  if (body) request.json(*body);
  if (opts.bearer) request.header("authorization", "Bearer " + *opts.bearer);
  request.timeout = opts.timeout;
  // Only the transport's text is kept, moved out of the error.
  auto reply = TRY_MAP(net::send(request), [](net::TransportError&& error) { return std::move(error.message); });
  return HttpReply{reply.status, std::move(reply.body)};
}

std::optional<std::string> base_url(const AppState& st) {
  if (!st.cloud_base_url) return std::nullopt;
  // Trimming a copy lets callers append "/path" without doubling the slash; a value of only
  // slashes ends up empty and counts as unset.
  std::string v = *st.cloud_base_url;
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {
AppError relayed_code(const char* error, const char* code) {
  ojson o = ojson::object();
  o["error"] = error;
  o["code"] = code;
  // A relayed error is used because its body is sent as built, which lets the code travel beside
  // the text.
  return AppError::relayed(503, std::move(o));
}
}  // namespace

AppError not_configured() {
  return relayed_code(
      "no Drelva cloud server is configured for this app (sync.toml) - accounts can't be created or verified",
      "cloud_not_configured");
}

AppError unreachable() {
  return relayed_code("can't reach the Drelva cloud - check your internet connection and try again",
                      "cloud_unreachable");
}

// Valid JSON of another shape, such as an array, is returned as it is, so callers must still check
// for an object.
ojson body_or_empty(const std::string& body) {
  auto parsed = parse_ojson_strict(body);
  if (!parsed) return ojson::object();
  return std::move(*parsed);
}

}  // namespace drelva::cloud
