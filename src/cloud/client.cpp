#include "cloud/client.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "state.h"

namespace drelva::cloud {

namespace {

// A reply larger than this is not one the account server sends; stop reading.
constexpr size_t kMaxReplyBytes = 16u * 1024 * 1024;

struct Sink {
  std::string data;
  bool overflow = false;
};

size_t collect(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->data.size() + len > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;
  }
  sink->data.append(ptr, len);
  return len;
}

std::optional<std::chrono::milliseconds> timeout_override() {
  const char* v = std::getenv("DRELVA_CLOUD_TIMEOUT_MS");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::chrono::milliseconds request_timeout() { return timeout_override().value_or(std::chrono::milliseconds(15000)); }

std::chrono::milliseconds google_config_timeout() {
  return timeout_override().value_or(std::chrono::milliseconds(5000));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::expected<HttpReply, std::string> send(std::string_view method, const std::string& url,
                                           const std::optional<ojson>& body, const CallOptions& opts) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("couldn't create an HTTP client"));

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::string payload;
  std::string method_text(method);
  std::string auth_header;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "accept: application/json");
  if (body) {
    payload = dump_json(*body);
    headers = curl_slist_append(headers, "content-type: application/json");
  }
  if (opts.bearer) {
    auth_header = "authorization: Bearer " + *opts.bearer;
    headers = curl_slist_append(headers, auth_header.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (method_text == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (method_text != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (sink.overflow) return std::unexpected(std::string("the reply was too large"));
    return std::unexpected(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return HttpReply{status, std::move(sink.data)};
}

std::optional<std::string> base_url(const AppState& st) {
  if (!st.cloud_base_url) return std::nullopt;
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

ojson body_or_empty(const std::string& body) {
  auto parsed = parse_ojson_strict(body);
  if (!parsed) return ojson::object();
  return std::move(*parsed);
}

}  // namespace drelva::cloud
