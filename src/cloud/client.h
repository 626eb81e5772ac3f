#pragma once
// Calls to the cloud account server: JSON bodies, the cloud's time limit and bearer token, over
// the one outgoing-HTTP module (net/http_client).
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"
#include "util/text.h"

namespace drelva {
struct AppState;
}

namespace drelva::cloud {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct CallOptions {
  std::optional<std::string> bearer;  // sent as "Authorization: Bearer ..."
  std::chrono::milliseconds timeout{15000};
};

// The time limit of cloud calls: 15 s, or DRELVA_CLOUD_TIMEOUT_MS when set (tests shorten it).
std::chrono::milliseconds request_timeout();
// The limit of the Google availability check: 5 s, or the same override.
std::chrono::milliseconds google_config_timeout();

// Sends one request. `body` (when given) is sent as JSON. The error is the transport's text
// (no connection, time-out, refused scheme, oversized reply); any HTTP status is a reply.
std::expected<HttpReply, std::string> send(std::string_view method, const std::string& url,
                                           const std::optional<ojson>& body, const CallOptions& opts = {});

inline std::expected<HttpReply, std::string> post_json(const std::string& url, const ojson& body,
                                                       const CallOptions& opts = {}) {
  return send("POST", url, body, opts);
}
inline std::expected<HttpReply, std::string> get(const std::string& url, const CallOptions& opts = {}) {
  return send("GET", url, std::nullopt, opts);
}

bool is_success(long status);

// The workspace's cloud address without trailing "/", or nullopt when there is none.
std::optional<std::string> base_url(const AppState& st);

// The two relayed replies that stand for a missing or unreachable cloud server.
AppError not_configured();
AppError unreachable();

// The reply body as JSON; an empty or non-JSON body is the empty object.
ojson body_or_empty(const std::string& body);

// Form encoding of one query value (application/x-www-form-urlencoded); lives in util.
using drelva::form_encode;

}  // namespace drelva::cloud
