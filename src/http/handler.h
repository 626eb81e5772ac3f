#pragma once
// The contract between the route framework and the route handlers. Handlers are plain
// synchronous functions run on the worker pool; they receive the request, the workspace state
// and (on protected routes) the caller's claims, and return Result<Response>: the route table
// mounts each as http::answer<handler>, which turns an error into its reply once.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/claims.h"
#include "db/pool.h"
#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::http {

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded path
  std::string query;   // raw query string without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, filled by the router
  // What the server has done with the body when the request reaches the router: read it whole,
  // not yet (it first asks whether the request may go on, for `Expect: 100-continue`), or
  // dropped it for passing the size limit. The router answers the last two after authentication.
  enum class BodyState { Complete, Pending, TooLarge };
  BodyState body_state = BodyState::Complete;
  // The port the server that took the request listens on, set by the router (0 outside one):
  // the port of every local address handed out.
  unsigned short local_port = 0;

  // First header with this (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // Path parameter by name without the colon ("id"); empty when absent.
  const std::string& param(std::string_view name) const;
};

class Deferred;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the real Response comes later from another thread (http/deferred.h).
  std::shared_ptr<Deferred> deferred;
  // A refusal the user asked for (the MCP endpoint switched off): the request log notes it at
  // info, not as a failure, whatever the status.
  bool refusal = false;

  static Response json(const ojson& body, int status = 200);
  static Response json(const drelva::json& body, int status = 200);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response empty(int status);
  // The error's body and status; a busy database's answer also says when to try again
  // (`Retry-After`).
  static Response error(const AppError& e);
  // {"deleted": true}
  static Response deleted();
  Response& set_header(std::string name, std::string value);
};

struct Ctx {
  std::shared_ptr<const AppState> state;
  const Request& req;
  std::optional<Claims> claims;  // set on protected routes

  const AppState& st() const { return *state; }
  // Caller's claims; only valid on protected routes.
  const Claims& user() const { return *claims; }
  const std::string& param(std::string_view name) const { return req.param(name); }

  // While the request runs, every connection it borrows from the pool (authentication step and
  // handler alike) is the same one, kept between its queries (see db/pool.h).
  db::RequestScope db_scope{};
  // That connection, borrowed on first use and held until the request ends or release_db(); pass
  // it down to what the handler calls. Release it before an outside call (browser, cloud, provider).
  Result<std::reference_wrapper<SQLite::Database>> db();
  void release_db() { db_conn.reset(); }
  std::optional<db::Conn> db_conn{};
};

using Handler = std::function<Response(Ctx&)>;

// A handler in the shape every route uses: its result, or the error it ran into.
using RouteFn = Result<Response> (*)(Ctx&);

// Converts a handler's result once, where the route table calls it: an error becomes its reply
// (JSON for application errors, the plain text for the framework's own answers).
inline Response to_response(Result<Response>&& r) { return r ? std::move(*r) : Response::error(r.error()); }

// The route table's form of a handler (the server hands back what its values took once the
// request is answered: util/memory.h).
template <RouteFn F>
Response answer(Ctx& ctx) {
  return to_response(F(ctx));
}

// ---- JSON body extraction (the framework's own answers) ----

// Reads typed members from a JSON object the way the body extractor does: a missing required
// member, a member of the wrong type or a non-object body give 422 "Failed to deserialize the
// JSON body into the target type: ...". Members not asked for are ignored; null counts as absent
// for optional members.
class BodyReader {
 public:
  explicit BodyReader(const json& body);
  std::string req_string(const char* name);
  std::optional<std::string> opt_string(const char* name);
  std::int64_t req_i64(const char* name);
  std::optional<std::int64_t> opt_i64(const char* name);
  std::optional<double> opt_f64(const char* name);
  bool req_bool(const char* name);
  std::optional<bool> opt_bool(const char* name);
  std::vector<std::string> req_string_array(const char* name);
  std::optional<std::vector<std::string>> opt_string_array(const char* name);
  // The raw member (any JSON), or nullopt when absent or null.
  std::optional<json> opt_any(const char* name);
  const json* raw(const char* name) const;
  // Records a shape error found by the caller's own checks.
  void fail(std::string detail);
  bool ok() const { return !error_; }
  // The full text of the 422 answer when any read failed (the first failure is reported).
  std::optional<std::string> error_text() const;

 private:
  const json& body_;
  std::optional<std::string> error_;
};

// The JSON body as a value, or the framework's answer as an error: 415 without a JSON content
// type, 400 for JSON that does not parse, 422 for a member given twice or nesting too deep, 413
// for values that would take too much memory (util/json.h). The framework enforces the size
// limit.
Result<json> request_json(const Request& req);
// That answer for a body the strict reader refused; the MCP endpoint says the same.
AppError body_json_refusal(const JsonParseError& error);

// Parses a JSON body and runs `read` over it (a function of BodyReader& giving T):
//
//   auto name = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("name"); }));
template <typename T, typename F>
Result<T> body(const Request& req, F&& read) {
  auto parsed = TRY(request_json(req));
  BodyReader reader(parsed);
  T value = read(reader);
  if (auto e = reader.error_text()) return fail(AppError::framework(422, *e));
  return value;
}

// ---- query strings ----

// Decoded key/value pairs of the query string; nullopt when it is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);
// 400 "Failed to deserialize query string: {detail}" as an error.
AppError query_failure(std::string_view detail);
// The same answer as a Response (older form, kept for the router's own tests).
Response query_error(std::string_view detail);
// Decoded pairs of the query string, or 400 "Failed to deserialize query string: {detail}".
Result<std::vector<std::pair<std::string, std::string>>> query_pairs(std::string_view query, std::string_view detail);

}  // namespace drelva::http
