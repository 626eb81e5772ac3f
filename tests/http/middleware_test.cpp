// The authentication step through the running backend: a signed-in probe route is installed
// next to the route table.
#include "http/middleware.h"

#include <gtest/gtest.h>

#include "auth/tokens.h"
#include "db/query.h"
#include "routes/mod.h"
#include "support/test_server.h"
#include "support/token_forge.h"
#include "util/time.h"

namespace drelva::test {
namespace {

using http::Access;
using http::Ctx;
using http::Response;

// Starts a real backend for each test with three extra probe routes and checks which requests the
// authentication step lets through to a handler. SetUp hands the routes over before it builds the
// server, and TearDown undoes both in reverse order. The tests take tokens from the server or
// forge them by hand, send them mostly through whoami, and compare status and message. Two of the
// routes need a signed-in user; the public one shows what happens when the step does not run.
class AuthLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    routes::set_extra_routes([](http::Router& r, const std::shared_ptr<const AppState>&) {
      r.add("GET", "/api/test/whoami", Access::SignedIn, [](Ctx& ctx) {
        ojson o = ojson::object();
        o["sub"] = ctx.user().sub;
        o["username"] = ctx.user().username;
        return Response::json(o);
      });
      r.add("POST", "/api/test/body", Access::SignedIn, [](Ctx& ctx) {
        auto b = http::request_json(ctx.req);
        if (!b) return Response::error(b.error());
        return Response::json(*b);
      });
      r.add("GET", "/api/test/public", Access::Public, [](Ctx&) { return Response::text(200, "open"); });
    });
    // The routes must be handed over before this line, because the server builds its route table
    // while it is being constructed.
    srv = std::make_unique<TestServer>();
  }
  void TearDown() override {
    srv.reset();
    // The setter outlives the fixture, so the probe routes are cleared here; otherwise a server
    // built by a later test would carry them too.
    routes::set_extra_routes({});
  }

  TestResponse whoami(const std::string& authorization) {
    return srv->request("GET", "/api/test/whoami", "", {{"Authorization", authorization}});
  }
  static std::string error_of(const TestResponse& r) { return r.json()["error"].get<std::string>(); }

  std::unique_ptr<TestServer> srv;
};

TEST_F(AuthLayer, ValidTokenReachesHandlerWithClaims) {
  std::string token = srv->make_user("alice", "pw-alice-123");
  auto r = whoami("Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["username"], "alice");
  // The sub claim carries the user's id, not the name, so it is compared with the id the server
  // holds for alice.
  EXPECT_EQ(r.json()["sub"], srv->user_id("alice"));
  // Public routes run no authentication step.
  EXPECT_EQ(srv->get("/api/test/public").status, 200);
  // On a signed-in route this header would be answered with 401, so a 200 shows that the public
  // route does not look at it.
  EXPECT_EQ(srv->request("GET", "/api/test/public", "", {{"Authorization", "junk"}}).status, 200);
}

TEST_F(AuthLayer, FailuresAnswer401WithTheStepsMessage) {
  std::string uid = srv->user_id("guest");
  std::int64_t now = unix_now();
  // Builds the claims as text rather than through a JSON object, with the expiry in Unix seconds
  // as the one thing that varies.
  auto claims = [&](std::int64_t exp) {
    return R"({"sub":")" + uid + R"(","username":"guest","exp":)" + std::to_string(exp) + "}";
  };
  const char* header = R"({"typ":"JWT","alg":"HS256"})";
  // Valid for another 600 s. The cases below put it behind wrong prefixes, so that the prefix
  // alone can be the reason for the refusal.
  std::string good = forge_token(header, claims(now + 600), kTestTokenSecret);

  // An empty optional means that no header is sent at all. The messages separate three stages: no
  // usable header, which includes one with non-ASCII bytes; a prefix other than exactly "Bearer "
  // in that case; and a token that does not verify. A second space passes the prefix check and
  // fails as a token. An expiry 61 s ago is refused while 59 s is accepted below, which pins the
  // leeway to about a minute.
  struct Case {
    std::optional<std::string> authorization;
    const char* message;
  } cases[] = {
      {std::nullopt, "missing authorization header"},
      {"Bearer " + good + "\xC3\xA9", "missing authorization header"},
      {"bearer " + good, "expected Bearer token"},
      {"Bearer" + good, "expected Bearer token"},
      {"Basic dXNlcjpwYXNz", "expected Bearer token"},
      {"Bearer  " + good, "invalid or expired token"},
      {"Bearer not.a.token", "invalid or expired token"},
      {"Bearer " + forge_token(header, claims(now - 61), kTestTokenSecret), "invalid or expired token"},
      {"Bearer " + forge_token(header, claims(now + 600), "some-other-secret"), "invalid or expired token"},
      {"Bearer " + forge_token(R"({"typ":"JWT","alg":"none"})", claims(now + 600), kTestTokenSecret),
       "invalid or expired token"},
      {"Bearer " + forge_token(R"({"typ":"JWT","alg":"HS512"})", claims(now + 600), kTestTokenSecret),
       "invalid or expired token"},
      {"Bearer " + forge_token(header, R"({"sub":")" + uid + R"(","sub":"x","username":"guest","exp":)" +
                                           std::to_string(now + 600) + "}",
                               kTestTokenSecret),
       "invalid or expired token"},
      {"Bearer " + srv->token_for("4b1d3a52-0000-4000-8000-000000000000", "ghost"),
       "your account no longer exists - please sign in again"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    auto r = srv->request("GET", "/api/test/whoami", "", h);
    EXPECT_EQ(r.status, 401) << c.authorization.value_or("(none)");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The whole body is compared, so an added member or a more detailed reason would fail here.
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.message + "\"}") << c.authorization.value_or("(none)");
  }
  // 59 s past expiry is still inside the leeway.
  EXPECT_EQ(whoami("Bearer " + forge_token(header, claims(now - 59), kTestTokenSecret)).status, 200);
  EXPECT_EQ(whoami("Bearer " + good).status, 200);
}

TEST_F(AuthLayer, DeletedUserIsRefusedAndAuthComesBeforeTheBody) {
  std::string token = srv->make_user("bob", "pw-bob-12345");
  EXPECT_EQ(whoami("Bearer " + token).status, 200);
  {
    // The inner block ends the loan of this connection before the next request is sent.
    auto conn = srv->pool().get();
    ASSERT_TRUE(conn);
    // The row is removed behind the token's back: its signature and expiry are still good, so the
    // 401 below can come only from looking the user up.
    ASSERT_TRUE(db::exec(conn->db(), "DELETE FROM users WHERE username = $1", "bob"));
  }
  auto gone = whoami("Bearer " + token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(error_of(gone), "your account no longer exists - please sign in again");

  // Bad token and malformed body: the authentication answer wins.
  auto both = srv->request("POST", "/api/test/body", "{not json",
                           {{"Authorization", "Bearer nope"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(both.status, 401);
  EXPECT_EQ(error_of(both), "invalid or expired token");
  // Without a Content-Type the body alone would be refused too, and again the token is judged
  // first.
  auto no_type = srv->request("POST", "/api/test/body", "{}", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(no_type.status, 401);
  // With a good token the body answer shows.
  auto body = srv->request("POST", "/api/test/body", "{not json",
                           {{"Authorization", "Bearer " + srv->guest_token()}, {"Content-Type", "application/json"}});
  // The same malformed body now gets its own 400, which shows that the earlier 401 came from the
  // order of the checks.
  EXPECT_EQ(body.status, 400);
}

}  // namespace
}  // namespace drelva::test
