#pragma once
// The one module for outgoing HTTP (libcurl): cloud accounts and sync, demos, AI providers, web
// search, the local model server and speech-model downloads all call it, so the limits that keep
// an outside service from hurting the application are written once:
//
//   net::Request req("POST", base + "/v1/chat/completions");
//   req.json(body).header("authorization", "Bearer " + key);
//   req.timeout = std::chrono::seconds(60);
//   auto reply = net::send(req);                  // Reply, or TransportError
//   if (!reply) log(reply.error().message);       // the transport's text; never the URL
//
// Every call: only http and https (also on redirects, or https only when asked), credential
// headers only to the request's own origin (a redirect elsewhere goes without them), a total time
// limit, an optional idle limit (no byte for that long) and connect limit, and a reply size cap
// enforced while the body streams, so an endless body costs no more memory than the cap. A reply
// of any HTTP status is a Reply; only transport failures are errors. `on_data` streams the body
// instead of collecting it (downloads, NDJSON progress); `on_head` sees the status and announced
// length first and may refuse the body before it is read.
//
// `Client` keeps one libcurl handle across calls, so a sequence of requests to one server (a page's
// sync) shares one connection; `send` uses a fresh handle per call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace drelva::net {

inline constexpr std::size_t kDefaultReplyCap = 16u * 1024 * 1024;

enum class RedirectRule {
  None,         // a 3xx is the reply
  HttpOrHttps,  // follow up to 10, to http or https only
  HttpsOnly,    // follow up to 10, to https only
};

struct Request {
  Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}
  explicit Request(std::string url_) : url(std::move(url_)) {}

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; see json()

  std::chrono::milliseconds timeout{15000};                // whole call; 0 means none
  std::optional<std::chrono::milliseconds> idle_timeout;   // no byte received for this long
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t max_reply_bytes = kDefaultReplyCap;          // body bytes kept or streamed
  RedirectRule redirects = RedirectRule::HttpOrHttps;
  // Checked for every redirect target before it is followed (besides the scheme rule); false
  // ends the call with TransportError::Kind::Refused.
  std::function<bool(std::string_view url)> redirect_allowed;

  // Called once the final reply's head is in: its status and the announced length (nullopt when
  // absent). Returning false ends the call with Kind::Aborted before any body byte is taken.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_head;
  // Streams the body: each piece as it arrives; returning false ends the call with
  // Kind::Aborted. When set, Reply::body stays empty.
  std::function<bool(std::string_view piece)> on_data;
  // A stop request (its loop or task stopping) ends the call with Kind::Aborted within about
  // a second, whatever the server does; so does abort_outside_calls().
  std::stop_token stop;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // A header that carries a secret (an API key, a token): sent to the request's own origin only,
  // never on a redirect to another one. Authorization, Proxy-Authorization and Cookie are always
  // treated so, however they were added.
  Request& credential(std::string name, std::string value) {
    credential_headers.push_back(name);
    return header(std::move(name), std::move(value));
  }
  std::vector<std::string> credential_headers;  // names, any case
  // Sets a compact JSON body and its content type.
  Request& json(const ojson& value);
  Request& json(const drelva::json& value);
};

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;

  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct TransportError {
  enum class Kind {
    Connect,     // refused, host not resolved, connect time-out: the server was not reached
    Timeout,     // the total or idle limit ran out after the connection was made
    TooLarge,    // the reply passed max_reply_bytes (announced or streamed)
    EndedEarly,  // the body closed before its announced length
    Aborted,     // a callback stopped the call
    Refused,     // a scheme or redirect target this call may not use
    Other,       // any other transport failure (reset, TLS, ...)
  };
  Kind kind = Kind::Other;
  std::string message;  // the transport's text; never the request's URL or headers
};

using SendResult = std::expected<Reply, TransportError>;

// One request on a fresh handle.
SendResult send(const Request& request);

// One handle for a sequence of requests (connection reuse). Not thread-safe: one user at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  SendResult send(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The application is ending: every call in flight ends with Kind::Aborted within about a second
// (a stalled or trickling server included), and every call made from now on fails at once the
// same way, so no outside service holds the stop. For the whole process; nothing undoes it.
void abort_outside_calls();
bool outside_calls_aborted();

// An id or model name from outside as one URL path segment: unreserved characters (letters,
// digits, "-", ".", "_", "~") go out unchanged, every other byte percent-encoded ("w/9 x" ->
// "w%2F9%20x").
std::string path_segment(std::string_view text);

// A positive integer of milliseconds from the environment variable `name`, else nullopt (tests
// shorten limits through such settings).
std::optional<std::chrono::milliseconds> env_milliseconds(const char* name);

}  // namespace drelva::net
