/*
 * Finds the handler for a request and wraps its reply in the demo, cross-origin and logging
 * layers. handle calls with_cors, which checks origin and host before route walks a tree of path
 * segments, authenticates, looks at the body's state and calls the handler. Steps that must see
 * the final reply are handed to then, so they also run on a reply that another thread delivers
 * later. add builds the tree and takes no lock, so routes must be in place before requests are
 * served.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "http/middleware.h"
#include "http/deferred.h"
#include "http/server.h"
#include "base/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::http {

namespace {

// Compared as the start of the path's text, so "/api/pages" also covers "/api/pages/7". A route
// outside these prefixes isn't held back by the demo guard; a new one that should be needs its
// prefix here.
constexpr std::string_view kDemoPrefixes[] = {"/api/folders", "/api/pages",     "/api/widgets",   "/api/comments",
                                              "/api/tags",    "/api/templates", "/api/documents", "/api/teams"};

// Why a failed reply failed, for its log line: the `error` member of a JSON reply, or the text
// of a plain one, on one line and cut short ("no reason given" for an empty body).
std::string failure_reason(const Response& r) {
  constexpr std::size_t kLongest = 500;
  std::string reason;
  // With exceptions turned off, a body that isn't JSON gives a discarded value, which leads to the
  // plain-text branch below.
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_discarded() && body.is_object() && body.contains("error") && body["error"].is_string())
    reason = body["error"].get<std::string>();
  else if (!body.is_discarded())
    reason = dump_json(body);
  else
    reason = r.body;
  std::ranges::replace_if(reason, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Cleaned before it is cut, so the shortening works on valid UTF-8.
  return reason.empty() ? "no reason given" : utf8_shortened(sanitize_utf8(reason), kLongest);
}

// Percent-decodes one path segment; nullopt when the result is not UTF-8.
std::optional<std::string> decode_segment(std::string_view s) {
  auto out = percent_decode(s, false, false);
  // Checked after decoding, because a sequence such as %FF is plain ASCII until then.
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// "/api/pages/" gives "api", "pages" and an empty segment, so a trailing slash makes a different
// path. "/" gives one empty segment, and a path without a leading slash gives none, which route
// answers with 404. The segments are views, so the path's text must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path[0] != '/') return segs;
  path.remove_prefix(1);
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(pos));
      break;
    }
    segs.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return segs;
}

// Routing works on the undecoded path, so %2F doesn't split a segment: "a%2Fb" is matched as one
// segment and becomes "a/b" only when it is stored as a parameter.
std::string_view raw_path_of(const Request& req) {
  std::string_view t = req.target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

Response json_error(int status, const char* message) {
  ojson o = ojson::object();
  o["error"] = message;
  return Response::json(o, status);
}

// Query keys only: values (and tokens in them) never reach the log.
std::string query_keys(std::string_view query) {
  // "token=abc&page=2&x" gives "token,page,x". Keys are left undecoded, and control characters
  // become '?' so the log line stays whole.
  std::string out;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    auto key = piece.substr(0, piece.find('='));
    if (!out.empty()) out += ',';
    for (char c : key) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
  }
  return out;
}

std::string sanitize_path(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char c : p) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
  return out;
}

}  // namespace

// Parameter names belong to the route, not to the node: "/a/:id" for GET and "/a/:key" for DELETE
// share a node, and each still gets its own name for the captured segment.
struct RouteEntry {
  std::string method;
  Access access;
  Handler handler;
  std::vector<std::string> param_names;
};

// One path segment in the tree. A node with no routes is only a step on the way to longer paths,
// and match doesn't accept it as an end.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::vector<RouteEntry> routes;

  Node* static_child(std::string_view seg) const {
    for (const auto& [k, v] : statics)
      if (k == seg) return v.get();
    return nullptr;
  }
};

namespace {

using Node = Router::Node;

// Tries the fixed child first and falls back to the parameter child. With "/pages/new" and
// "/pages/:id/x" added, "/pages/new/x" first goes into "new", finds no "x" there, comes back and
// matches with "new" captured as the id.
const Node* match(const Node* n, const std::vector<std::string_view>& segs, size_t i,
                  std::vector<std::string_view>& captures) {
  if (i == segs.size()) return n->routes.empty() ? nullptr : n;
  if (const Node* s = n->static_child(segs[i])) {
    if (const Node* m = match(s, segs, i + 1, captures)) return m;
  }
  // An empty segment never fills a parameter, so "/pages/" doesn't reach "/pages/:id".
  if (n->param && !segs[i].empty()) {
    captures.push_back(segs[i]);
    if (const Node* m = match(n->param.get(), segs, i + 1, captures)) return m;
    // Takes back the capture of a failed branch; left in, it would shift later captures against
    // the route's parameter names.
    captures.pop_back();
  }
  return nullptr;
}

}  // namespace

std::optional<Response> reject_demo_writes(const Request& req) {
  const std::string& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
  // The undecoded path is compared, as route does for fixed segments, so both judge the same
  // spelling.
  std::string_view path = raw_path_of(req);
  for (auto prefix : kDemoPrefixes)
    if (path.starts_with(prefix)) return json_error(403, kDemoReadOnlyMessage);
  return std::nullopt;
}

std::vector<std::string> allowed_origins_from_env() {
  std::vector<std::string> out;
  const char* v = std::getenv("DRELVA_ALLOWED_ORIGINS");
  if (!v) return out;
  std::string_view s = v;
  size_t pos = 0;
  // pos may equal the size once, for the empty piece after a trailing comma; it is dropped below,
  // and pos then passes the size and ends the loop.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    // Spaces and trailing slashes go because origin_allowed compares exactly and a browser sends
    // its origin without a slash at the end.
    auto o = trim_ws(s.substr(pos, comma - pos));
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    if (!o.empty()) out.emplace_back(o);
    pos = comma + 1;
  }
  return out;
}

Router::Router(std::shared_ptr<const AppState> state) : state_(std::move(state)), root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view method, std::string_view pattern, Access access, Handler handler) {
  Node* n = root_.get();
  RouteEntry e{std::string(method), access, std::move(handler), {}};
  for (auto seg : split_path(pattern)) {
    if (seg.starts_with(':')) {
      // The parameter child is shared by all patterns with a parameter in this place, whatever
      // they call it.
      if (!n->param) n->param = std::make_unique<Node>();
      e.param_names.emplace_back(seg.substr(1));
      n = n->param.get();
    } else {
      Node* s = n->static_child(seg);
      if (!s) {
        n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
        // Nodes are held by pointer, so this one stays where it is when statics grows.
        s = n->statics.back().second.get();
      }
      n = s;
    }
  }
  // The same method on the same shape replaces the earlier route, even under other parameter
  // names, and the count stays as it was.
  for (auto& r : n->routes)
    if (r.method == e.method) {
      r = std::move(e);
      return;
    }
  n->routes.push_back(std::move(e));
  ++route_count_;
}

// The order decides which refusal a caller sees: unknown path 404, wrong method 405, undecodable
// parameter 400, then authentication, then the body's state.
Response Router::route(Request& req) const {
  auto segs = split_path(raw_path_of(req));
  std::vector<std::string_view> captures;
  const Node* n = segs.empty() ? nullptr : match(root_.get(), segs, 0, captures);
  if (!n) return Response::empty(404);

  const RouteEntry* found = nullptr;
  for (const auto& r : n->routes)
    if (r.method == req.method) found = &r;
  // HEAD falls back to the GET handler when the path has no HEAD route of its own.
  if (!found && req.method == "HEAD")
    for (const auto& r : n->routes)
      if (r.method == "GET") found = &r;
  if (!found) {
    std::string allow;
    bool has_head = std::any_of(n->routes.begin(), n->routes.end(), [](const RouteEntry& r) { return r.method == "HEAD"; });
    for (const auto& r : n->routes) {
      if (!allow.empty()) allow += ',';
      allow += r.method;
      // The fallback is advertised too: routes for GET and DELETE give "GET,HEAD,DELETE".
      if (r.method == "GET" && !has_head) allow += ",HEAD";
    }
    Response r = Response::empty(405);
    r.set_header("allow", allow);
    return r;
  }

  req.params.clear();
  for (size_t i = 0; i < captures.size() && i < found->param_names.size(); ++i) {
    auto v = decode_segment(captures[i]);
    if (!v) return Response::text(400, "Invalid URL: Cannot parse `" + std::string(captures[i]) + "` as a UTF-8 string");
    req.params.emplace_back(found->param_names[i], std::move(*v));
  }

  // Ctx refers to req, and both end with the request's call. A handler that defers its reply must
  // copy what its own thread needs.
  Ctx ctx{state_, req, std::nullopt};
  if (found->access == Access::SignedIn) {
    if (!state_) return Response::error(AppError::internal("no workspace state"));
    auto claims = require_auth(req, *state_);
    if (!claims) return Response::error(claims.error());
    ctx.claims = std::move(*claims);
  }
  // Only now, with the route found and the caller known, does the body count.
  if (req.body_state == Request::BodyState::TooLarge) return Response::text(413, kBodyLimitText);
  // The 100 lets the server take the body in. The request then comes back and passes the earlier
  // checks again.
  if (req.body_state == Request::BodyState::Pending) return Response::empty(100);
  return found->handler(ctx);
}

bool Router::origin_allowed(std::string_view origin, unsigned short port) const {
  for (auto o : kWebViewOrigins)
    if (origin == o) return true;
  // The local addresses count only with the port this request came in on; the same host on another
  // port is a different origin.
  std::string p = std::to_string(port);
  if (origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p) return true;
  for (const auto& o : extra_origins_)
    if (origin == o) return true;
  return false;
}

namespace {

// The reply depends on these request headers, so a cache mustn't reuse one origin's answer for
// another. This replaces a vary header set by the handler.
void add_vary(Response& r) {
  r.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
}

// Refuses a request that reached this port under another host name, without a port or without a
// host header. Host names ignore case, hence the lowering.
bool host_allowed(std::optional<std::string_view> host, unsigned short port) {
  if (!host) return false;
  std::string h = ascii_lower(*host);
  std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

}  // namespace

Response Router::with_cors(Request& req, unsigned short port) const {
  auto origin = req.header("origin");
  // Clients other than browsers usually send no origin, and browsers omit it on some requests, so
  // here the host check alone decides.
  if (!origin) {
    Response r = host_allowed(req.header("host"), port) ? route(req)
                                                         : json_error(403, kForeignOriginMessage);
    then(r, add_vary);
    return r;
  }
  if (!origin_allowed(*origin, port)) {
    Response r = json_error(403, kForeignOriginMessage);
    add_vary(r);
    return r;
  }
  // A deferred reply runs the layer below after req is gone, so the layer needs a copy, not a view
  // into req's headers.
  std::string o(*origin);
  // A preflight is answered here and never reaches route, since browsers send it without
  // credentials and authentication would refuse it. An OPTIONS request without this header is
  // routed like any other.
  if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
    if (!host_allowed(req.header("host"), port)) {
      Response r = json_error(403, kForeignOriginMessage);
      add_vary(r);
      return r;
    }
    Response r = Response::empty(200);
    r.set_header("access-control-allow-origin", o);
    r.set_header("access-control-allow-methods", std::string(*req.header("access-control-request-method")));
    if (auto h = req.header("access-control-request-headers"))
      r.set_header("access-control-allow-headers", std::string(*h));
    add_vary(r);
    return r;
  }
  Response r = host_allowed(req.header("host"), port) ? route(req)
                                                       : json_error(403, kForeignOriginMessage);
  then(r, [o = std::move(o)](Response& x) {
    x.set_header("access-control-allow-origin", o);
    x.set_header("access-control-expose-headers", "*");
    add_vary(x);
  });
  return r;
}

Response Router::handle(Request req, unsigned short port) const {
  req.local_port = port;
  if (demo_guard_) {
    if (auto refused = reject_demo_writes(req)) {
      log::info(log::kServer, "refused a change to a read-only demo method={} path={}", req.method,
                sanitize_path(raw_path_of(req)));
      // This refusal skips with_cors, so it sets the cross-origin headers itself; without them the
      // browser would keep the message from an allowed page.
      if (auto origin = req.header("origin"); origin && origin_allowed(*origin, port)) {
        refused->set_header("access-control-allow-origin", std::string(*origin));
        refused->set_header("access-control-expose-headers", "*");
      }
      add_vary(*refused);
      return std::move(*refused);
    }
  }
  auto start = std::chrono::steady_clock::now();
  // A request asking whether it may send its body is logged once, when it comes back with it.
  bool logging = req.body_state != Request::BodyState::Pending && (log::enabled(log::Level::Debug, log::kServer) || log::enabled(log::Level::Error, log::kServer));
  // Copied because the closing log line may be written after req is gone.
  std::string method = req.method, path, keys;
  if (logging) {
    path = sanitize_path(raw_path_of(req));
    keys = query_keys(req.query);
    log::debug(log::kServer, "started processing request method={} path={} query_keys=[{}]", method, path, keys);
  }
  Response r = with_cors(req, port);
  if (logging) {
    // Added after the cross-origin layer and so run after it. For a deferred reply the latency
    // includes the wait for it.
    then(r, [start, method = std::move(method), path = std::move(path)](Response& x) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      log::debug(log::kServer, "finished processing request method={} path={} status={} latency={:.3} ms", method,
                 path, x.status, ms);
      // Tested before the status, so a refusal the user asked for isn't logged as an error even at
      // 500 or above.
      if (x.refusal)
        log::info(log::kServer, "refused as asked method={} path={} status={}", method, path, x.status);
      else if (x.status >= 500)
        log::error(log::kServer, "response failed method={} path={} status={} latency={:.3} ms: {}", method, path,
                   x.status, ms, failure_reason(x));
    });
  }
  return r;
}

}  // namespace drelva::http
