// The route framework through the real server on an ephemeral port: matching, 404/405/HEAD,
// the framework's own body and query answers, the body limit, Expect: 100-continue, keep-alive,
// the cross-origin layer, the Host check, the demo guard and the worker pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/log.h"

#include "http/router.h"
#include "http/server.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

using http::Access;
using http::Ctx;
using http::Response;

// Serves small route tables on a free local port and checks the answers over HTTP. The sample
// handlers send back what they were given, so a reply shows which route matched and with which
// parameters, body or query. Most tests wrap sample_router in a RouterServer and use its simple
// client; RawConn takes over where the order of bytes on one connection matters. The worker pool
// and failure log tests bring routes of their own, and the two tests that read the log capture
// this process's standard output.
Response echo(Ctx& ctx) {
  ojson o = ojson::object();
  o["method"] = ctx.req.method;
  o["path"] = ctx.req.path;
  ojson params = ojson::object();
  for (const auto& [k, v] : ctx.req.params) params[k] = v;
  o["params"] = params;
  return Response::json(o);
}

// Puts the parameters next to the route's name in one flat object. A parameter called "route"
// would overwrite the name, so sample routes that use this handler must avoid it.
Response named(Ctx& ctx, const char* name) {
  ojson o = ojson::object();
  o["route"] = name;
  for (const auto& [k, v] : ctx.req.params) o[k] = v;
  return Response::json(o);
}

Response read_json(Ctx& ctx) {
  // Both reads are arguments of one call, so C++ does not fix which runs first. With two bad
  // fields either could be reported, which is why tests should not depend on the field named in
  // the error.
  auto body = http::body<std::pair<std::string, std::int64_t>>(
      ctx.req, [](http::BodyReader& r) { return std::pair(r.req_string("name"), r.req_i64("n")); });
  if (!body) return Response::error(body.error());
  ojson o = ojson::object();
  o["name"] = body->first;
  o["n"] = body->second;
  return Response::json(o);
}

// Parses the body although it needs just the length, so the body must be valid JSON with the right
// content type. The number returned is the size of the raw bytes received, not of the parsed
// value.
Response body_size(Ctx& ctx) {
  auto body = http::request_json(ctx.req);
  if (!body) return Response::error(body.error());
  ojson o = ojson::object();
  o["bytes"] = ctx.req.body.size();
  return Response::json(o);
}

Response query_route(Ctx& ctx) {
  auto q = http::parse_query(ctx.req.query);
  // An empty result stands for a query that could not be decoded, such as "a=%zz"; the handler has
  // to turn that into an answer itself.
  if (!q) return http::query_error("invalid percent-encoding");
  ojson o = ojson::object();
  // Assigning by key means that the last of several equal keys wins.
  for (auto& [k, v] : *q) o[k] = v;
  return Response::json(o);
}

// Owns a router and the server in front of it. The handler needs the port for the Host and origin
// checks, but with port 0 the number is known only after the bind, so the handler asks for it
// through this object at each request. The object must therefore stay at its address while the
// server runs and must not be moved. The server is declared last and so is destroyed before the
// router.
struct RouterServer {
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;

  explicit RouterServer(std::shared_ptr<http::Router> r, http::ServerOptions opts = {}) : router(std::move(r)) {
    // The handler holds its own share of the router, which keeps the router alive for as long as
    // the handler exists.
    auto rt = router;
    auto* self = this;
    auto s = http::Server::bind(
        "127.0.0.1", 0, [rt, self](http::Request&& req) { return rt->handle(std::move(req), self->port()); }, opts);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    // Started only after the member is set: a request that came in earlier would call port() on a
    // null server.
    server->start();
  }
  unsigned short port() const { return server->port(); }
  TestResponse req(const std::string& m, const std::string& target, const std::string& body = "",
                   const Headers& h = {}) {
    return http_request(port(), m, target, body, h);
  }
};

// Returns a new table on each call, so a demo guard enabled on one does not reach another test.
// Some routes overlap on purpose: ":id" next to "me/api-keys", and "b/c" next to ":x/d". The order
// in which the methods of "/api/pages/:id" are added matters as well, since the 405 test expects
// the Allow header to list them in that order.
std::shared_ptr<http::Router> sample_router() {
  auto r = std::make_shared<http::Router>();
  r->add("GET", "/api/users", Access::Public, [](Ctx& c) { return named(c, "list"); });
  r->add("GET", "/api/users/:id", Access::Public, [](Ctx& c) { return named(c, "user"); });
  r->add("GET", "/api/users/me/api-keys", Access::Public, [](Ctx& c) { return named(c, "keys"); });
  r->add("GET", "/api/pages/:id", Access::Public, echo);
  r->add("PUT", "/api/pages/:id", Access::Public, echo);
  r->add("DELETE", "/api/pages/:id", Access::Public, echo);
  r->add("GET", "/api/a/b/c", Access::Public, [](Ctx& c) { return named(c, "static"); });
  r->add("GET", "/api/a/:x/d", Access::Public, [](Ctx& c) { return named(c, "param"); });
  r->add("POST", "/api/json", Access::Public, read_json);
  r->add("POST", "/api/size", Access::Public, body_size);
  r->add("GET", "/api/query", Access::Public, query_route);
  r->add("POST", "/api/auth/login", Access::Public, echo);
  r->add("POST", "/api/pages/:id", Access::Public, echo);
  return r;
}

TEST(Router, MatchesStaticBeforeParametersWithBacktracking) {
  RouterServer s(sample_router());
  // A null route marks the paths that match nothing; their 404 must have an empty body instead of
  // a JSON one.
  struct Case {
    const char* target;
    int status;
    const char* route;
  } cases[] = {
      {"/api/users", 200, "list"},
      {"/api/users/", 404, nullptr},  // trailing slash is significant
      {"/api/users/me", 200, "user"},  // "me" has no route of its own: the parameter takes it
      {"/api/users/me/api-keys", 200, "keys"},
      {"/api/users/42", 200, "user"},
      {"/api/a/b/c", 200, "static"},
      {"/api/a/b/d", 200, "param"},  // static "b" leads nowhere: backtrack to ":x"
      {"/api/nothing", 404, nullptr},
      {"/api/users/42/extra", 404, nullptr},
      {"/api/users//api-keys", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.req("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.route) {
      EXPECT_EQ(r.json()["route"], c.route) << c.target;
    } else {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  // The status alone would not show what the parameter holds: here the literal segment "me" has
  // become the id.
  EXPECT_EQ(s.req("GET", "/api/users/me").json()["id"], "me");
}

TEST(Router, ParametersArePercentDecodedAndStaticSegmentsAreNot) {
  RouterServer s(sample_router());
  auto r = s.req("GET", "/api/pages/a%20b%2Fc");
  ASSERT_EQ(r.status, 200);
  // The path is split before it is decoded, so the encoded slash stays inside one segment. Decoded
  // first, "/api/pages/a b/c" would have four segments and no longer match the route's three.
  EXPECT_EQ(r.json()["params"]["id"], "a b/c");
  // An encoded static segment is a different segment.
  EXPECT_EQ(s.req("GET", "/api/%75sers").status, 404);
  // A parameter that does not decode to UTF-8 is refused.
  EXPECT_EQ(s.req("GET", "/api/pages/%FF").status, 400);
}

TEST(Router, WrongMethodAnswers405WithAllowAndHeadRunsGet) {
  RouterServer s(sample_router());
  // The path is known but has no PATCH route, which is what separates a 405 from a 404.
  auto r = s.req("PATCH", "/api/pages/1");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  // HEAD is listed although no route adds it, because the path has a GET. The POST-only path below
  // lists no HEAD.
  EXPECT_EQ(r.header("allow"), "GET,HEAD,PUT,DELETE,POST");

  auto get = s.req("GET", "/api/users/1");
  auto head = s.req("HEAD", "/api/users/1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD reply announces the length its GET would have, although it carries no body.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));

  auto post_only = s.req("GET", "/api/json");
  EXPECT_EQ(post_only.status, 405);
  EXPECT_EQ(post_only.header("allow"), "POST");
}

TEST(Router, FrameworkBodyAndQueryAnswers) {
  RouterServer s(sample_router());
  Headers json_ct{{"Content-Type", "application/json"}};
  // The cases follow the order of the checks: content type (415), then JSON syntax (400), then the
  // shape of the value (422). An empty body counts as bad syntax. A repeated key is refused even
  // when each value would fit, while an unknown key is ignored.
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string prefix;
  } cases[] = {
      {R"({"name":"a","n":1})", {}, 415, "Expected request with `Content-Type: application/json`"},
      {R"({"name":"a","n":1})", {{"Content-Type", "text/plain"}}, 415, "Expected request with"},
      {R"({"name":"a",)", json_ct, 400, "Failed to parse the request body as JSON"},
      {"", json_ct, 400, "Failed to parse the request body as JSON"},
      {R"({"name":"a"})", json_ct, 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"name":1,"n":1})", json_ct, 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"a","n":1,"n":2})", json_ct, 422, "Failed to deserialize the JSON body into the target type"},
      {R"([1,2])", json_ct, 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"name":"a","n":1,"extra":true})", json_ct, 200, "{"},
      {R"({"name":"a","n":1})", {{"Content-Type", "application/json; charset=utf-8"}}, 200, "{"},
  };
  for (const auto& c : cases) {
    auto r = s.req("POST", "/api/json", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Only the start is compared, as the text after it can vary with the details of the error.
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << c.body << " -> " << r.body;
    // These framework errors are plain text, unlike the JSON error bodies that the origin and demo
    // checks send.
    if (c.status != 200) { EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body; }
  }
  auto q = s.req("GET", "/api/query?a=1&b=x%20y");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.json()["b"], "x y");
  auto bad = s.req("GET", "/api/query?a=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string")) << bad.body;
}

std::string json_of_size(size_t n) {
  // {"s":"xxxx"} padded to exactly n bytes.
  std::string s = R"({"s":")";
  // The opening is 6 bytes and the closing 2, so n = 20 gets 12 x's. n must be at least 8, or the
  // unsigned subtraction wraps round to a huge count.
  s += std::string(n - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

TEST(Router, BodyLimitIsExactlyTwoMebibytes) {
  RouterServer s(sample_router());
  Headers ct{{"Content-Type", "application/json"}};
  // Both sizes come from the constant, so the test pins where the edge lies: a body of exactly the
  // limit passes and one more byte is refused.
  auto at_limit = s.req("POST", "/api/size", json_of_size(http::kBodyLimit), ct);
  EXPECT_EQ(at_limit.status, 200);
  // The handler reports the bytes it received, which shows that the body arrived uncut.
  EXPECT_EQ(at_limit.json()["bytes"], http::kBodyLimit);
  auto over = s.req("POST", "/api/size", json_of_size(http::kBodyLimit + 1), ct);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

// Raw socket helpers for what the simple client cannot show.
struct RawConn {
  // Declared before the socket, which is built on it and must be destroyed first. Nothing has to
  // run it, since the calls here are blocking ones.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  explicit RawConn(unsigned short port) { sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void send(const std::string& s) { boost::asio::write(sock, boost::asio::buffer(s)); }
  // Reads until `needle` is in what was read (or the peer closes).
  std::string read_until(const std::string& needle, std::string& acc) {
    // One read can bring more than the needle, and the surplus stays in acc. Callers clear acc
    // between replies: a needle left over from an earlier one would end the loop without a read.
    char buf[65536];
    while (acc.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      acc.append(buf, n);
    }
    return acc;
  }
};

TEST(Router, ExpectContinueAndKeepAlive) {
  RouterServer s(sample_router());
  std::string body = R"({"name":"z","n":7})";
  RawConn c(s.port());
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  // Just the head goes out here. The body is held back until the server asks for it, as a client
  // that sends Expect does.
  c.send("POST /api/json HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nExpect: 100-continue\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::string acc;
  c.read_until("\r\n\r\n", acc);
  EXPECT_TRUE(acc.starts_with("HTTP/1.1 100 Continue")) << acc;
  // Drops the interim reply so that the next check sees the final status line at the very start.
  acc.clear();
  c.send(body);
  // Waits for the end of the JSON rather than the end of the head, so that none of this reply is
  // left to mix with the next one on the connection.
  c.read_until(R"("n":7})", acc);
  EXPECT_TRUE(acc.starts_with("HTTP/1.1 200")) << acc;

  // The same connection serves a second request.
  acc.clear();
  c.send("GET /api/users HTTP/1.1\r\n" + host + "\r\n");
  c.read_until(R"("list"})", acc);
  EXPECT_TRUE(acc.starts_with("HTTP/1.1 200")) << acc;

  // Too large a declared length is refused before the body is sent.
  RawConn big(s.port());
  // The body is one byte too long by its declared length and is never sent, so the 413 must come
  // from the head alone. The check on the first bytes also rules out a 100 before it.
  big.send("POST /api/size HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nExpect: 100-continue\r\n" +
           "Content-Length: " + std::to_string(http::kBodyLimit + 1) + "\r\n\r\n");
  std::string got;
  big.read_until("length limit exceeded", got);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
}

TEST(Router, CrossOriginLayerAllowsOnlyOwnOrigins) {
  RouterServer s(sample_router());
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  std::string own_name = "http://localhost:" + std::to_string(s.port());

  auto none = s.req("GET", "/api/users");
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.header("access-control-allow-origin"));
  // Sent even when the request has no Origin, because a cache must know that the answer depends on
  // these headers.
  EXPECT_EQ(none.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  for (const std::string& o : {own, own_name, std::string("drelva://localhost")}) {
    auto r = s.req("GET", "/api/users", "", {{"Origin", o}});
    EXPECT_EQ(r.status, 200) << o;
    EXPECT_EQ(r.header("access-control-allow-origin"), o);
    // The allowed origin is named, but the browser is not told that it may send credentials such
    // as cookies.
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
  }

  // The port is part of an origin: the right address with port 1, or with none (which means 80),
  // is as foreign as another host. "null" is what browsers send for an origin they do not
  // disclose.
  for (const char* o : {"http://evil.example", "null", "http://127.0.0.1:1", "http://127.0.0.1"}) {
    auto r = s.req("GET", "/api/users", "", {{"Origin", o}});
    EXPECT_EQ(r.status, 403) << o;
    EXPECT_EQ(r.body, R"({"error":"this origin may not use the local API"})");
    EXPECT_FALSE(r.header("access-control-allow-origin"));
  }

  // Preflight: answered by the layer (PUT's handler would echo JSON), mirroring method and headers.
  auto pre = s.req("OPTIONS", "/api/pages/7", "",
                   {{"Origin", own},
                    {"Access-Control-Request-Method", "PUT"},
                    {"Access-Control-Request-Headers", "authorization,content-type"}});
  // The sample table has no OPTIONS route, so this 200 cannot come from a handler.
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), own);
  // Names just the method that was asked for, not all the methods the path has.
  EXPECT_EQ(pre.header("access-control-allow-methods"), "PUT");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,content-type");

  auto foreign_pre = s.req("OPTIONS", "/api/pages/7", "",
                           {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(foreign_pre.status, 403);
}

TEST(Router, ForeignHostIsRefused) {
  RouterServer s(sample_router());
  std::string p = std::to_string(s.port());
  EXPECT_EQ(s.req("GET", "/api/users", "", {{"Host", "localhost:" + p}}).status, 200);
  EXPECT_EQ(s.req("GET", "/api/users", "", {{"Host", "LOCALHOST:" + p}}).status, 200);
  // The name and the port must both fit. A local name with no port or the wrong one is refused,
  // and so is a foreign name with the right port. Letter case in the name does not matter, as the
  // line above shows.
  for (const std::string& h : std::vector<std::string>{"evil.example", "evil.example:" + p, "127.0.0.1", "127.0.0.1:1", "localhost"}) {
    auto r = s.req("GET", "/api/users", "", {{"Host", h}});
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body, R"({"error":"this origin may not use the local API"})");
  }
}

TEST(Router, DemoGuardRefusesContentWritesOnly) {
  auto router = sample_router();
  // Set before the server starts, so that no request is handled without it.
  router->enable_demo_guard();
  RouterServer s(router);
  std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string demo =
      R"({"error":"This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there)."})";

  // The expected line has level INFO, so the level is opened up before the capture and set again
  // after it. The capture ends as soon as the answer is back, so the check relies on the line
  // being written before the answer is sent.
  log::init("info", true);
  testing::internal::CaptureStdout();
  auto post = s.req("POST", "/api/pages/1", "{}", {{"Content-Type", "application/json"}, {"Origin", own}});
  auto logged = testing::internal::GetCapturedStdout();
  log::init("", true);
  EXPECT_NE(logged.find(" INFO ts_drelva_lib::server: refused a change to a read-only demo method=POST path=/api/pages/1"),
            std::string::npos)
      << logged;
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, demo);
  // The refusal still passes through the cross-origin layer; without this header the browser would
  // keep the message from the page.
  EXPECT_EQ(post.header("access-control-allow-origin"), own);
  // The sample table has no PATCH route here, which would normally mean 405. The 403 shows that
  // the guard acts before the method is looked up.
  for (const char* m : {"PUT", "DELETE", "PATCH"}) EXPECT_EQ(s.req(m, "/api/pages/1").status, 403) << m;
  // None of these paths is in the sample table, yet each gets the demo answer instead of a 404.
  // "/api/pagesX" shows that the guard compares the start of the path, not whole segments.
  for (const char* path : {"/api/folders", "/api/widgets/x", "/api/comments/x", "/api/tags", "/api/templates",
                           "/api/documents", "/api/teams", "/api/pagesX"})
    EXPECT_EQ(s.req("POST", path).body, demo) << path;

  EXPECT_EQ(s.req("GET", "/api/pages/1").status, 200);
  EXPECT_EQ(s.req("HEAD", "/api/pages/1").status, 200);
  // Signing in is a POST too, but it changes no content, so the guard must let it through.
  EXPECT_EQ(s.req("POST", "/api/auth/login").status, 200);
  // Without the guard the same write passes.
  RouterServer plain(sample_router());
  EXPECT_EQ(plain.req("POST", "/api/pages/1").status, 200);
}

TEST(Server, HandlersRunOnTheWorkerPoolNotTheIoThreads) {
  // Four handlers must be inside at once; with two I/O threads that only works off them.
  constexpr int kInside = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto r = std::make_shared<http::Router>();
  // Each handler waits until four are inside. The count is never lowered, so one that wakes late
  // still finds the condition met. If too few arrive, the wait ends after 10 s with a 504 instead
  // of hanging the test.
  r->add("GET", "/wait", Access::Public, [&](Ctx&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kInside; });
    return Response::text(all ? 200 : 504, "");
  });
  // Two I/O threads and eight workers: fewer than four of the first, at least four of the second.
  // The server is declared after the mutex and counter its handler refers to, so it is destroyed
  // before them.
  RouterServer s(r, http::ServerOptions{2, 8});
  std::vector<std::future<int>> results;
  for (int i = 0; i < kInside; ++i)
    results.push_back(std::async(std::launch::async, [&] { return s.req("GET", "/wait").status; }));
  for (auto& f : results) EXPECT_EQ(f.get(), 200);
}

// A failed reply's log line says why it failed, whatever shape its body has.
TEST(Router, FailedRepliesAreLoggedWithTheirReason) {
  auto r = std::make_shared<http::Router>();
  r->add("GET", "/internal", Access::Public,
         [](Ctx&) { return Response::error(AppError::internal("failed to open data.db: disk I/O error")); });
  r->add("GET", "/plain", Access::Public, [](Ctx&) { return Response::text(500, "first line\nsecond line"); });
  r->add("GET", "/empty", Access::Public, [](Ctx&) { return Response::empty(502); });
  r->add("GET", "/other", Access::Public, [](Ctx&) { return Response::json(ojson{{"detail", "x"}}, 500); });
  // A carriage return alone would let a terminal draw the rest over the line's start.
  r->add("GET", "/carriage", Access::Public,
         [](Ctx&) { return Response::error(AppError::internal("first\rforged line")); });
  r->add("GET", "/long", Access::Public, [](Ctx&) { return Response::text(500, std::string(600, 'y')); });
  RouterServer s(r);
  log::init("", true);
  testing::internal::CaptureStdout();
  for (const char* path : {"/internal", "/plain", "/empty", "/other", "/carriage", "/long"})
    EXPECT_GE(s.req("GET", path).status, 500);
  auto logged = testing::internal::GetCapturedStdout();
  // Each pair holds the start and the end of a log line, because the duration between them differs
  // from run to run. Line breaks and carriage returns in a reason become spaces, an empty body
  // gets a fixed text, and a body of 600 characters is cut to 500 plus an ellipsis.
  const std::pair<const char*, std::string> lines[] = {
      {"path=/internal status=500", " ms: failed to open data.db: disk I/O error\n"},
      {"path=/plain status=500", " ms: first line second line\n"},
      {"path=/empty status=502", " ms: no reason given\n"},
      {"path=/other status=500", " ms: {\"detail\":\"x\"}\n"},
      {"path=/carriage status=500", " ms: first forged line\n"},
      {"path=/long status=500", " ms: " + std::string(500, 'y') + "\u2026\n"},
  };
  for (const auto& [start, end] : lines) {
    auto at = logged.find("response failed method=GET " + std::string(start));
    ASSERT_NE(at, std::string::npos) << start << "\n" << logged;
    // Takes the text up to and including the next newline. If a reason kept its own line break,
    // the piece would stop there and the comparison of the end would fail.
    auto line = logged.substr(at, logged.find('\n', at) - at + 1);
    EXPECT_TRUE(line.ends_with(end)) << line;
  }
}

}  // namespace
}  // namespace drelva::test
