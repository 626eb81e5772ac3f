/*
 * Sends HTTP requests through libcurl, one hop at a time. Client::send passes its reusable curl
 * handle to run, which gives each hop a fresh Transfer, lets perform_hop set the options and
 * block, and then returns the reply, classifies the failure or works out the next address. The
 * callbacks fill the Transfer and stop it when a limit or the caller says so. An HTTP error status
 * such as 404 is an ordinary reply; only transport failures become a TransportError. One
 * process-wide flag stops running transfers and later ones alike.
 */
#include "net/http_client.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "net/url.h"
#include "util/text.h"

namespace drelva::net {

namespace {

// Counts redirects, not requests: the first request and ten more may go out.
constexpr long kMaxRedirects = 10;

// Nothing here sets it back to false, so once raised it also refuses requests that start later.
std::atomic<bool> g_aborted{false};

// libcurl's global set-up must come before its handles are used; call_once makes clients created
// at the same moment wait for a single run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  return ascii_lower(url.substr(0, scheme.size())) == scheme && url.substr(scheme.size(), 3) == "://";
}

bool scheme_allowed(std::string_view url, RedirectRule rule) {
  if (has_scheme(url, "https")) return true;
  return rule != RedirectRule::HttpsOnly && has_scheme(url, "http");
}

// One transfer's state, shared with libcurl's callbacks. A transfer is one hop: redirects are
// followed here, hop by hop, so every target passes the same checks.
struct Transfer {
  const Request* request = nullptr;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  // Set at the end of the head; on_body then drops the body and run goes on to the next address.
  bool redirect_hop = false;
  bool too_large = false;
  bool aborted = false;
  // Outlives reset_head, because classify uses it to tell a time-out on a live connection from a
  // failure to connect.
  bool got_bytes = false;
  std::optional<std::uint64_t> content_length;
  // Counted apart from `body`, which stays empty when on_data takes the bytes or a redirect's body
  // is dropped, so the size cap holds there too.
  std::uint64_t body_bytes = 0;
  std::string body;

  // One transfer can bring several heads, such as a 100 before the 200; without this, headers of
  // the first would mix with those of the last.
  void reset_head() {
    status = 0;
    headers.clear();
    head_done = false;
    redirect_hop = false;
    content_length.reset();
  }
  // Names are stored in lower case, so ask in lower case; the first match wins. The view points
  // into `headers` and dies with reset_head.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return std::string_view(v);
    return std::nullopt;
  }
};

std::optional<std::uint64_t> parse_length(std::string_view v) {
  // Nineteen digits are at most 9,999,999,999,999,999,999, below the 64-bit limit of about 1.8e19,
  // so the sum can't overflow. An unreadable length counts as not announced.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool is_redirect_status(long status) {
  // Other 3xx replies, such as 304, are final replies and go to the caller.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The end of a head: decides whether this reply is a redirect hop or the final reply, and
// applies the announced-length cap and on_head to the final one.
bool finish_head(Transfer& t) {
  t.head_done = true;
  // With redirects off, or without a Location header, a 3xx is treated as the final reply.
  if (t.request->redirects != RedirectRule::None && is_redirect_status(t.status) && t.header("location")) {
    t.redirect_hop = true;
    return true;
  }
  // Refuses an oversized reply before its body arrives; on_body enforces the same cap when no
  // length was announced.
  if (auto len = t.header("content-length")) t.content_length = parse_length(*len);
  if (t.content_length && *t.content_length > t.request->max_reply_bytes) {
    t.too_large = true;
    return false;
  }
  if (t.request->on_head && !t.request->on_head(t.status, t.content_length)) {
    t.aborted = true;
    return false;
  }
  return true;
}

// Called by libcurl for each header line, which isn't null-terminated. Returning anything but the
// full length makes libcurl fail the transfer, and the flag set in finish_head tells classify why.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t.got_bytes = true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.reset_head();
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    if (sp != std::string_view::npos) t.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return len;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return len;  // an interim reply; the real head follows
    return finish_head(t) ? len : 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view raw = line.substr(colon + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string value(raw);
    t.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::move(value));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.got_bytes = true;
  // Tested before the bytes are kept: with a cap of 100 and 90 received, 20 more are refused,
  // while 10 more just fit.
  if (t.body_bytes + len > t.request->max_reply_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body_bytes += len;
  if (t.redirect_hop) return len;  // a redirect's own body is dropped
  if (t.request->on_data) {
    if (!t.request->on_data(std::string_view(data, len))) {
      t.aborted = true;
      return 0;
    }
    return len;
  }
  t.body.append(data, len);
  return len;
}

// libcurl calls this regularly during a transfer, even while no data flows; a non-zero result
// makes it give up.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.request->stop.stop_requested() && !g_aborted.load(std::memory_order_relaxed)) return 0;
  t.aborted = true;
  return 1;
}

TransportError classify(CURLcode rc, const Transfer& t, const char* errbuf) {
  std::string text = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  using K = TransportError::Kind;
  // Our own flags go first, since libcurl reports those stops only as a write error or a callback
  // abort.
  if (t.too_large) return {K::TooLarge, "the reply was too large"};
  if (t.aborted) return {K::Aborted, "the transfer was stopped"};
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {K::Connect, text};
    case CURLE_OPERATION_TIMEDOUT:
      // Without a byte exchanged the time-out is put down to connecting; run sets got_bytes as
      // well when a request was sent.
      return {t.got_bytes ? K::Timeout : K::Connect, text};
    case CURLE_PARTIAL_FILE:
      return {K::EndedEarly, text};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {K::Refused, text};
    default:
      return {K::Other, text};
  }
}

bool is_credential(const Request& r, std::string_view name) {
  std::string lower = ascii_lower(name);
  // These names are held back on a foreign hop even if the caller marks none; credential_headers
  // adds to them, in either case.
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
  for (const auto& marked : r.credential_headers)
    if (ascii_lower(marked) == lower) return true;
  return false;
}

// Runs one hop on `curl` (reset first), filling `t`. `credentials`: whether this hop may carry
// the headers that hold secrets (it goes to the request's own origin).
CURLcode perform_hop(CURL* curl, const Request& r, const std::string& url, std::string_view method,
                     const std::optional<std::string>& body, bool credentials, Transfer& t, char* errbuf) {
  // Clears the previous hop's options, with their pointers to its Transfer, but keeps open
  // connections for reuse.
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : r.headers)
    if (credentials || !is_credential(r, k)) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty value removes the header, so libcurl doesn't hold back a larger body to wait for a
  // 100 reply.
  headers = curl_slist_append(headers, "Expect:");

  errbuf[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // HttpsOnly binds redirect targets; a first address with http is still let through, hence the
  // look at `url`.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, r.redirects == RedirectRule::HttpsOnly && has_scheme(url, "https")
                                                    ? "https"
                                                    : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Set anew on each hop, so a chain of redirects may take longer in total than this.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.connect_timeout) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
  if (r.idle_timeout) {
    // libcurl takes whole seconds, so this rounds up: 1500 ms gives 2. The transfer fails after
    // that long below one byte a second.
    long seconds = static_cast<long>((r.idle_timeout->count() + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Every call, so the application's stop reaches calls made without a stop token too.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  std::string custom(method);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl not to expect a body; naming HEAD as a custom method would leave it waiting
    // for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, custom.c_str());
    if (body) {
      // Makes libcurl send a body, while the custom method keeps the real verb, such as PUT. The
      // body isn't copied, so it must live until the transfer ends; its explicit size lets it hold
      // null bytes.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // Without a size of zero, libcurl would try to read the missing body from its read callback.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  CURLcode rc = curl_easy_perform(curl);
  // libcurl uses the list without copying it, so it can only be freed after the transfer.
  curl_slist_free_all(headers);
  return rc;
}

SendResult run(CURL* curl, const Request& r) {
  if (!scheme_allowed(r.url, RedirectRule::HttpOrHttps))
    return std::unexpected(TransportError{TransportError::Kind::Refused, "only http and https addresses can be used"});
  std::string url = r.url;
  std::string method = r.method;
  std::optional<std::string> body = r.body;
  char errbuf[CURL_ERROR_SIZE];
  // Taken from the first address and never updated, so a chain that leaves the site and returns
  // gets its credentials back.
  const std::string origin = url_origin(r.url);
  for (long hop = 0;; ++hop) {
    if (r.stop.stop_requested() || g_aborted.load())
      return std::unexpected(TransportError{TransportError::Kind::Aborted, "the transfer was stopped"});
    Transfer t;
    t.request = &r;
    // The first hop goes where the caller said; a redirect carries secrets only back to that site.
    bool credentials = hop == 0 || (!origin.empty() && url_origin(url) == origin);
    CURLcode rc = perform_hop(curl, r, url, method, body, credentials, t, errbuf);
    if (rc != CURLE_OK) {
      // A request that went out means the connection was made: a stall after it is a time-out.
      long sent = 0;
      if (curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) t.got_bytes = true;
      return std::unexpected(classify(rc, t, errbuf));
    }
    if (!t.redirect_hop) {
      Reply reply;
      reply.status = t.status;
      if (reply.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
      reply.body = std::move(t.body);
      reply.headers = std::move(t.headers);
      reply.content_length = t.content_length;
      return reply;
    }
    if (hop + 1 > kMaxRedirects)
      return std::unexpected(TransportError{TransportError::Kind::Refused, "too many redirects"});
    // With following off, libcurl still works out the full address from a relative Location. It
    // owns the string, so it is copied before the handle is used again.
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (!next) return std::unexpected(TransportError{TransportError::Kind::Refused, "a redirect without a target"});
    std::string target = next;
    if (!scheme_allowed(target, r.redirects) || (r.redirect_allowed && !r.redirect_allowed(target)))
      return std::unexpected(TransportError{TransportError::Kind::Refused, "the server redirected to an address that may not be used"});
    // As browsers do: a 303, and a 301/302 after a POST, continue as GET without the body.
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
    url = std::move(target);
  }
}

}  // namespace

Request& Request::json(const ojson& value) {
  // Replaces an earlier body, but the header is appended, so call it once for a request.
  body = dump_json(value);
  headers.emplace_back("content-type", "application/json");
  return *this;
}

Request& Request::json(const drelva::json& value) {
  body = dump_json(value);
  headers.emplace_back("content-type", "application/json");
  return *this;
}

std::optional<std::string_view> Reply::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

SendResult send(const Request& request) {
  // A new client for each call reuses no connection; keep a Client for repeated requests to one
  // host.
  Client client;
  return client.send(request);
}

// Owns the curl handle. The destructor and moves of Client are defaulted below this point because
// unique_ptr needs the complete type to delete it.
struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client() : handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

SendResult Client::send(const Request& request) {
  // True for a client that was moved from, or when curl_easy_init failed. A curl handle serves one
  // thread at a time, so sends on the same Client mustn't overlap.
  if (!handle_ || !handle_->curl)
    return std::unexpected(TransportError{TransportError::Kind::Other, "couldn't create an HTTP client"});
  return run(handle_->curl, request);
}

void abort_outside_calls() { g_aborted.store(true); }

bool outside_calls_aborted() { return g_aborted.load(); }

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 127 give valid indexes into kHex. "a/b c" becomes "a%2Fb%20c": the
  // slash is 0x2F, whose halves 2 and 15 pick '2' and 'F'.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::chrono::milliseconds> env_milliseconds(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  // The whole value must be a positive number: "250" is taken, while "250ms", "0" and "-5" count
  // as unset.
  if (end == v || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace drelva::net
