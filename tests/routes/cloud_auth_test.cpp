/*
 * Runs the account routes that depend on a cloud server, with CloudAccountServer standing in for
 * the cloud. A request goes to TestServer, which calls the stub and then updates local state;
 * tests compare the reply, the users table, the cloud token map, the cloud_sessions table and the
 * requests the stub recorded. Scripted replies take the place of the stub's normal behaviour on a
 * path, until cleared, replaced or used up. A local sign-in contacts the cloud after it has
 * answered, so its effects are awaited with eventually. Google sign-in tests play the browser as
 * well as the interface that polls for the result.
 */
#include <fmt/format.h>
#include "routes/cloud_auth.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "cloud/client.h"
#include "cloud/cloud_fixture.h"
#include "db/query.h"
#include "domain/records.h"

namespace drelva::test {
namespace {

// It has the same name as the constant in the sign-in tests; the unnamed namespace keeps the two
// apart.
constexpr std::int64_t kDay = 86400;

// The query result has two layers: the outer one fails on a database error, the inner one is empty
// when no such user exists. An error is recorded as a test failure, so an empty return alone means
// "no user".
std::optional<User> local_user(TestServer& srv, const std::string& username) {
  auto conn = srv.pool().get();
  auto u = db::query_opt(conn->db(), "SELECT * FROM users WHERE username = $1", read_user, username);
  EXPECT_TRUE(u);
  return u ? *u : std::nullopt;
}

// Looks at the status only. With a cloud configured the call can have effects of its own, such as
// a new local password hash or a background cloud sign-in.
bool signs_in(TestServer& srv, const std::string& login, const std::string& password) {
  return srv.post_json("/api/auth/login", ojson{{"username", login}, {"password", password}}).status == 200;
}

struct RelayedRoute {
  const char* path;
  ojson body;
};

// The bodies must have the members the routes require, or the reply would be 422 and the cloud
// would not come into play.
std::vector<RelayedRoute> relayed_routes() {
  return {
      {"/api/auth/register", {{"email", "a@example.com"}, {"password", "pw123456"}}},
      {"/api/auth/verify-email", {{"email", "a@example.com"}, {"code", "1"}}},
      {"/api/auth/resend-verification", {{"email", "a@example.com"}}},
      {"/api/auth/login-code/request", {{"email", "a@example.com"}}},
      {"/api/auth/login-code/verify", {{"email", "a@example.com"}, {"code", "1"}}},
      {"/api/auth/password-reset/request", {{"email", "a@example.com"}}},
      {"/api/auth/password-reset/confirm", {{"email", "a@example.com"}, {"code", "1"}, {"password", "x"}}},
  };
}

TEST(CloudRelay, WithoutCloudAddress) {
  TestServer srv;
  for (const auto& r : relayed_routes()) {
    SCOPED_TRACE(r.path);
    auto res = srv.post_json(r.path, r.body);
    EXPECT_EQ(res.status, 503);
    // The text is compared, not the parsed JSON, so the order of the members counts too.
    EXPECT_EQ(res.body, relayed_body(kNotConfigured, "cloud_not_configured").dump());
  }
  // Availability is a plain question for the interface: a missing cloud answers "not enabled" and
  // is no error.
  EXPECT_EQ(srv.get("/api/auth/google/config").json(), ojson({{"enabled", false}}));
  auto begin = srv.post_json("/api/auth/google/desktop-begin", ojson::object());
  EXPECT_EQ(begin.status, 503);
  EXPECT_EQ(begin.json(), relayed_body(kNotConfigured, "cloud_not_configured"));
  // The refused begin must not leave an attempt that nobody can complete.
  EXPECT_TRUE(srv.state()->pending_google_sign_ins.empty());
}

TEST(CloudRelay, UnreachableCloud) {
  // An address is configured here but no server is behind the port, which gives the code
  // "cloud_unreachable" in place of "cloud_not_configured".
  TestServer srv(with_cloud("http://127.0.0.1:" + std::to_string(closed_port())));
  for (const auto& r : relayed_routes()) {
    SCOPED_TRACE(r.path);
    auto res = srv.post_json(r.path, r.body);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, relayed_body(kUnreachable, "cloud_unreachable").dump());
  }
  EXPECT_EQ(srv.get("/api/auth/google/config").json(), ojson({{"enabled", false}}));
}

TEST(CloudRelay, SlowCloudCountsAsUnreachable) {
  // The limit of 300 is in force before the request and ends with this object's scope. The stub
  // holds its reply for 1000, so the 200 it would send comes too late.
  ShortCloudTimeout limit(300);
  CloudAccountServer cloud;
  cloud.script("/auth/login-code/request", StubResponse{200, "{}", "application/json", {}, 1000});
  TestServer srv(with_cloud(cloud.url()));
  auto res = srv.post_json("/api/auth/login-code/request", ojson{{"email", "a@example.com"}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.json(), relayed_body(kUnreachable, "cloud_unreachable"));
}

TEST(CloudRelay, CloudRepliesPassThrough) {
  CloudAccountServer cloud;
  // The trailing "/" of the address is dropped: no double slash.
  TestServer srv(with_cloud(cloud.url("/")));
  struct Case {
    const char* what;
    StubResponse script;
    int status;
    std::string body;
  };
  // A success becomes 200 even if the cloud said 201, while refusals keep their status. A body
  // that isn't JSON, or is empty, becomes "{}", so the interface can parse the reply in either
  // case. The cloud's own 503 keeps its text and so differs from an unreachable cloud.
  const Case cases[] = {
      {"201 with JSON", {201, R"({"z":1,"a":"b"})", "application/json", {}, 0}, 200, R"({"z":1,"a":"b"})"},
      {"400 with error and code", {400, R"({"error":"bad e-mail","code":"invalid_email"})", "application/json", {}, 0},
       400, R"({"error":"bad e-mail","code":"invalid_email"})"},
      {"HTML refusal", {502, "<html><body>Bad gateway</body></html>", "text/html", {}, 0}, 502, "{}"},
      {"429 with empty body", {429, "", "application/json", {}, 0}, 429, "{}"},
      {"401", {401, R"({"error":"no"})", "application/json", {}, 0}, 401, R"({"error":"no"})"},
      {"503 of the cloud itself", {503, R"({"error":"maintenance"})", "application/json", {}, 0}, 503,
       R"({"error":"maintenance"})"},
  };
  // These three routes just hand the reply back. Registration and the confirming routes also do
  // local work, so they have tests of their own.
  for (const char* path : {"/auth/resend-verification", "/auth/login-code/request", "/auth/password-reset/request"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      // Scripting a path again replaces its earlier reply, so each row sees its own.
      cloud.script(path, c.script);
      auto res = srv.post_json(std::string("/api") + path, ojson{{"email", " Mixed@Example.com"}});
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      auto last = cloud.requests().back();
      EXPECT_EQ(last.target, path);
      // The e-mail is sent as typed.
      EXPECT_EQ(last.body, R"({"email":" Mixed@Example.com"})");
    }
  }
  // The body reader refuses a missing member before anything is sent.
  auto before = cloud.requests().size();
  EXPECT_EQ(srv.post_json("/api/auth/register", ojson{{"email", "a@example.com"}}).status, 422);
  EXPECT_EQ(cloud.requests().size(), before);
}

class CloudAccounts : public ::testing::Test {
 protected:
  // Must be declared before srv, whose initializer reads its address; it is also destroyed after
  // srv, so the cloud outlives the server that calls it.
  CloudAccountServer cloud;
  TestServer srv{with_cloud(cloud.url())};
};

TEST_F(CloudAccounts, RegisterThenVerifyGivesAnOfflineAccount) {
  auto reg = srv.post_json("/api/auth/register", ojson{{"email", "New.User@Example.com"}, {"password", "chosen pw"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The reply has the e-mail in lower case, while the cloud was sent the spelling that was typed.
  EXPECT_EQ(reg.body, R"({"email":"new.user@example.com","verification":"sent"})");
  EXPECT_EQ(cloud.bodies_to("/auth/register").back().dump(),
            R"({"email":"New.User@Example.com","password":"chosen pw"})");

  // A refused code must create no local user, and the pending password must survive for the next
  // try.
  auto wrong = srv.post_json("/api/auth/verify-email", ojson{{"email", "new.user@example.com"}, {"code", "999"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["code"], "invalid_code");
  EXPECT_FALSE(local_user(srv, "new.user"));

  // Capitals and blanks around the typed e-mail still find the pending password.
  auto ok = srv.post_json("/api/auth/verify-email",
                          ojson{{"email", "  NEW.User@EXAMPLE.com "}, {"code", CloudAccountServer::kCode},
                                {"remember_days", 30}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  EXPECT_EQ(j.begin().key(), "token");
  EXPECT_EQ(j["username"], "new.user");
  EXPECT_GE(lifetime(j["token"]), 30 * kDay - 30);
  EXPECT_EQ(cloud.bodies_to("/auth/verify-email").back().dump(),
            R"({"email":"  NEW.User@EXAMPLE.com ","code":"123456","remember_days":30})");

  auto user = local_user(srv, "new.user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "new.user@example.com");
  EXPECT_EQ(user->email_verified, 1);
  EXPECT_TRUE(srv.state()->pending_registrations.empty());
  // The cloud session is kept (and remembered for 30 days).
  auto token = map_token(srv, user->id);
  ASSERT_TRUE(token);
  EXPECT_TRUE(cloud.token_valid(*token));
  // The row is there because 30 days were asked for; sign-ins without an accepted remember_days
  // keep their cloud session in the map only.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id = $1", user->id), 1);

  // Offline: the cloud is gone, the registration password still signs in locally.
  cloud.script("/auth/login", CloudAccountServer::json_reply(503, ojson::object()));
  EXPECT_TRUE(signs_in(srv, "new.user@example.com", "chosen pw"));
  // The background cloud sign-in tried (and failed quietly).
  EXPECT_TRUE(eventually([&] { return cloud.requests_to("/auth/login").size() == 1; }));
}

TEST_F(CloudAccounts, VerifyWithoutPendingEntryGivesARandomPassword) {
  ASSERT_EQ(srv.post_json("/api/auth/register", ojson{{"email", "b@example.com"}, {"password", "chosen pw"}}).status,
            200);
  // As after the workspace was reopened (or the entry expired).
  {
    std::lock_guard l(srv.state()->pending_registrations_mutex);
    srv.state()->pending_registrations.begin()->second.created -= std::chrono::hours(2);
  }
  // Verification still succeeds: the account is created, but the password typed at registration is
  // no longer known.
  ASSERT_EQ(srv.post_json("/api/auth/verify-email", ojson{{"email", "b@example.com"}, {"code", "123456"}}).status,
            200);
  auto user = local_user(srv, "b");
  ASSERT_TRUE(user);
  EXPECT_FALSE(verify_password("chosen pw", user->password_hash));
  EXPECT_TRUE(srv.state()->pending_registrations.empty());
  // Offline the registration password fails; a cloud sign-in then sets it.
  cloud.script("/auth/login", CloudAccountServer::json_reply(503, ojson::object()), 1);
  auto offline = srv.post_json("/api/auth/login", ojson{{"username", "b"}, {"password", "chosen pw"}});
  EXPECT_EQ(offline.status, 401);
  EXPECT_EQ(offline.json(), error_body("invalid email or password"));
  EXPECT_TRUE(signs_in(srv, "b", "chosen pw"));
  // The password the cloud accepted has replaced the random one, so from now on it works offline
  // too.
  EXPECT_TRUE(verify_password("chosen pw", local_user(srv, "b")->password_hash));
}

TEST_F(CloudAccounts, PendingRegistrationsAreCapped) {
  {
    std::lock_guard l(srv.state()->pending_registrations_mutex);
    auto& m = srv.state()->pending_registrations;
    auto t = std::chrono::steady_clock::now();
    for (size_t i = 0; i < routes::kPendingCap; ++i) {
      PendingRegistration p;
      p.email = fmt::format("filler{}@example.com", i);
      p.password.assign(1, 'x');
      // Half an hour is young enough not to expire, so the cap alone can remove a filler. The step
      // of one millisecond gives a clear order, with filler0 the oldest.
      p.created = t - std::chrono::minutes(30) + std::chrono::milliseconds(i);
      m[p.email] = p;
    }
  }
  ASSERT_EQ(srv.post_json("/api/auth/register", ojson{{"email", "c@example.com"}, {"password", "pw"}}).status, 200);
  std::lock_guard l(srv.state()->pending_registrations_mutex);
  auto& m = srv.state()->pending_registrations;
  // One entry made room for the new one: the oldest went, the next oldest stayed and the size is
  // still the cap.
  EXPECT_EQ(m.size(), routes::kPendingCap);
  EXPECT_TRUE(m.count("c@example.com"));
  EXPECT_FALSE(m.count("filler0@example.com"));
  EXPECT_TRUE(m.count("filler1@example.com"));
}

TEST_F(CloudAccounts, SignInThatOnlyTheCloudKnowsCreatesTheLocalUser) {
  cloud.add_account("carla", "Carla@Example.com", "cloud pw");
  // The blanks are trimmed before the login goes to the cloud, unlike in the relayed routes, which
  // send the e-mail as typed.
  auto r = srv.post_json("/api/auth/login",
                         ojson{{"username", " carla@example.com "}, {"password", "cloud pw"}, {"remember_days", 7}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The cloud account's user name, not the text typed.
  EXPECT_EQ(r.json()["username"], "carla");
  EXPECT_GE(lifetime(r.json()["token"]), 7 * kDay - 30);
  EXPECT_EQ(cloud.bodies_to("/auth/login").back().dump(),
            R"({"username":"carla@example.com","password":"cloud pw","remember_days":7})");
  // The login reply gives a cloud token, and a second call with that token asks the cloud whose
  // account it is.
  EXPECT_EQ(cloud.requests_to("/auth/me").back().headers.at("authorization").substr(0, 7), "Bearer ");
  auto user = local_user(srv, "carla");
  ASSERT_TRUE(user);
  // The address is stored in the cloud's spelling, not in the one used to sign in.
  EXPECT_EQ(user->email, "Carla@Example.com");
  // The accepted password is hashed locally, so the next sign-in can do without the cloud.
  EXPECT_TRUE(verify_password("cloud pw", user->password_hash));
  EXPECT_TRUE(map_token(srv, user->id));
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id = $1", user->id), 1);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM users WHERE username = 'carla'"), 1);
}

TEST_F(CloudAccounts, SignInFallbackRows) {
  srv.make_user("dora", "old local pw");
  cloud.add_account("dora", std::nullopt, "new cloud pw");

  // Wrong local password that the cloud accepts: the local hash follows the cloud.
  EXPECT_TRUE(signs_in(srv, "dora", "new cloud pw"));
  EXPECT_TRUE(verify_password("new cloud pw", local_user(srv, "dora")->password_hash));

  // Unknown locally and refused by the cloud: the cloud's status and body.
  auto refused = srv.post_json("/api/auth/login", ojson{{"username", "ghost"}, {"password", "x"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"wrong e-mail or password","code":"invalid_credentials"})");
  // The last argument leaves the e-mail unverified. The password is right, yet the answer is 403
  // with a code the interface can act on.
  cloud.add_account("eve", "eve@example.com", "pw", false);
  auto unverified = srv.post_json("/api/auth/login", ojson{{"username", "eve"}, {"password", "pw"}});
  EXPECT_EQ(unverified.status, 403);
  EXPECT_EQ(unverified.json()["code"], "email_not_verified");

  // A 503 from the cloud: a known user with a wrong password is told so, an unknown login gets the 503.
  cloud.script("/auth/login", CloudAccountServer::json_reply(503, ojson{{"error", "maintenance"}}));
  auto known = srv.post_json("/api/auth/login", ojson{{"username", "dora"}, {"password", "typo"}});
  EXPECT_EQ(known.status, 401);
  EXPECT_EQ(known.json(), error_body("invalid email or password"));
  auto unknown = srv.post_json("/api/auth/login", ojson{{"username", "ghost"}, {"password", "x"}});
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, R"({"error":"maintenance"})");
}

TEST(CloudSignIn, UnreachableCloud) {
  TestServer srv(with_cloud("http://127.0.0.1:" + std::to_string(closed_port())));
  srv.make_user("fay", "local pw");
  // A correct local password signs in at once.
  EXPECT_TRUE(signs_in(srv, "fay", "local pw"));
  // The local account exists and its password didn't match, so the failure is reported as a wrong
  // password. For "ghost" nothing is known locally, and the reply must say that the cloud couldn't
  // be asked.
  auto known = srv.post_json("/api/auth/login", ojson{{"username", "fay"}, {"password", "typo"}});
  EXPECT_EQ(known.status, 401);
  EXPECT_EQ(known.json(), error_body("invalid email or password"));
  auto unknown = srv.post_json("/api/auth/login", ojson{{"username", "ghost"}, {"password", "x"}});
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.json(), relayed_body(kUnreachable, "cloud_unreachable"));
}

TEST_F(CloudAccounts, LocalSignInConnectsToTheCloudInTheBackground) {
  srv.make_user("gil", "same pw");
  cloud.add_account("gil", std::nullopt, "same pw");
  auto id = srv.user_id("gil");
  // The reply rests on the local password alone; the cloud token appears later.
  ASSERT_TRUE(signs_in(srv, "gil", "same pw"));
  ASSERT_TRUE(eventually([&] { return map_token(srv, id).has_value(); }));
  EXPECT_TRUE(cloud.token_valid(*map_token(srv, id)));
  EXPECT_EQ(cloud.bodies_to("/auth/login").back().dump(),
            R"({"username":"gil","password":"same pw","remember_days":null})");
  // No remember_days was given, so the session is held in the map and not written to the table.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 0);
}

// Adoption takes two cloud replies: one with a token, then the account that belongs to it. The
// table breaks first the one, then the other, and checks which error the caller sees.
TEST_F(CloudAccounts, AdoptionFailureRows) {
  cloud.add_account("hal", "hal@example.com", "pw");
  struct Case {
    const char* what;
    const char* path;
    StubResponse script;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"login reply without token", "/auth/login-code/verify", CloudAccountServer::json_reply(200, ojson{{"ok", 1}}),
       500, "cloud response is missing `token`"},
      {"token is not a string", "/auth/login-code/verify", CloudAccountServer::json_reply(200, ojson{{"token", 7}}),
       500, "cloud response is missing `token`"},
      {"me refuses", "/auth/me", CloudAccountServer::json_reply(401, ojson{{"error", "bad token"}}), 401,
       "the cloud rejected the sign-in"},
      {"me without username", "/auth/me", CloudAccountServer::json_reply(200, ojson{{"email", "hal@example.com"}}),
       500, "cloud response is missing `username`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the broken login reply of the first rows would remain and the "me" rows would
    // never get as far as /auth/me.
    cloud.clear_scripts();
    cloud.script(c.path, c.script);
    auto r = srv.post_json("/api/auth/login-code/verify", ojson{{"email", "hal@example.com"}, {"code", "123456"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), error_body(c.error));
  }
  cloud.clear_scripts();
  // Here the reply can't be parsed at all, which is reported separately from a JSON reply that
  // lacks a member.
  cloud.script("/auth/me", StubResponse{200, "<html>not json</html>", "text/html", {}, 0});
  auto html = srv.post_json("/api/auth/login-code/verify", ojson{{"email", "hal@example.com"}, {"code", "123456"}});
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.json()["error"], "the cloud server's account reply is not JSON from line 1, column 1");
  // Once a token has been issued, a 503 on the account call counts as a rejected sign-in, just
  // like the 401 in the table.
  cloud.script("/auth/me", CloudAccountServer::json_reply(503, ojson::object()));
  auto down = srv.post_json("/api/auth/login-code/verify", ojson{{"email", "hal@example.com"}, {"code", "123456"}});
  EXPECT_EQ(down.status, 401);
  // None of the six failed attempts may leave a half-made user.
  EXPECT_FALSE(local_user(srv, "hal"));
}

TEST_F(CloudAccounts, CodeSignInAndPasswordResetOfExistingUsers) {
  srv.make_user("ivy", "local pw");
  cloud.add_account("ivy", "ivy@example.com", "cloud pw");

  // Code sign-in fills in the missing e-mail and keeps the local password.
  auto code = srv.post_json("/api/auth/login-code/verify",
                            ojson{{"email", "ivy@example.com"}, {"code", "123456"}, {"remember_days", 14}});
  ASSERT_EQ(code.status, 200) << code.body;
  // 14 is not an accepted value, so the token lasts one day at most.
  EXPECT_LE(lifetime(code.json()["token"]), kDay);
  auto user = local_user(srv, "ivy");
  EXPECT_EQ(user->email, "ivy@example.com");
  // A code proves who the user is but carries no password, so the local hash has nothing to
  // follow.
  EXPECT_TRUE(verify_password("local pw", user->password_hash));
  EXPECT_TRUE(map_token(srv, user->id));
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 0);

  // A reset sets the local password to the new one.
  auto reset = srv.post_json("/api/auth/password-reset/confirm",
                             ojson{{"email", "ivy@example.com"}, {"code", "123456"}, {"password", "reset pw"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(cloud.bodies_to("/auth/password-reset/confirm").back().dump(),
            R"({"email":"ivy@example.com","code":"123456","password":"reset pw","remember_days":null})");
  EXPECT_TRUE(verify_password("reset pw", local_user(srv, "ivy")->password_hash));
  // Both sign-ins were matched to the existing ivy by user name; neither added a second row.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM users WHERE username = 'ivy'"), 1);
}

TEST_F(CloudAccounts, ChangePasswordThroughTheCloud) {
  auto token = srv.make_user("jo", "old pw");
  sql(srv, "UPDATE users SET email = 'jo@example.com' WHERE username = 'jo'");
  cloud.add_account("jo", "jo@example.com", "old pw");

  // The guest is refused whatever the passwords are.
  EXPECT_EQ(srv.post_json("/api/auth/change-password", ojson{{"current_password", "old pw"}, {"new_password", "x"}},
                          srv.guest_token())
                .json(),
            error_body("the guest session has no password"));

  // With a cloud, the current password is checked by signing in there. A wrong one gives 400 and
  // not 401, because the caller's own session is still valid.
  auto wrong = srv.post_json("/api/auth/change-password",
                             ojson{{"current_password", "typo"}, {"new_password", "brand new pw"}}, token);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json(), error_body("your current password isn't right"));
  // The cloud sign-in uses the e-mail and no remember_days.
  EXPECT_EQ(cloud.bodies_to("/auth/login").back().dump(), R"({"username":"jo@example.com","password":"typo"})");

  // A 6-character password is judged by the cloud.
  auto short_pw =
      srv.post_json("/api/auth/change-password", ojson{{"current_password", "old pw"}, {"new_password", "sixsix"}}, token);
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body, R"({"error":"use at least 8 characters","code":"password_too_short"})");
  // The local hash changes only after the cloud has accepted the new password, so a refusal leaves
  // both sides on the old one.
  EXPECT_TRUE(verify_password("old pw", local_user(srv, "jo")->password_hash));

  auto ok = srv.post_json("/api/auth/change-password",
                          ojson{{"current_password", "old pw"}, {"new_password", "brand new pw"}}, token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), ojson({{"changed", true}}));
  // Both sides must have the new password, or online and offline sign-in would need different
  // ones.
  EXPECT_EQ(cloud.password_of("jo"), "brand new pw");
  EXPECT_TRUE(verify_password("brand new pw", local_user(srv, "jo")->password_hash));
  EXPECT_EQ(cloud.bodies_to("/auth/change-password").back().dump(),
            R"({"current_password":"old pw","new_password":"brand new pw"})");

  // The change call itself fails.
  cloud.script("/auth/change-password", StubResponse{500, "<html>boom</html>", "text/html", {}, 0});
  auto boom = srv.post_json("/api/auth/change-password",
                            ojson{{"current_password", "brand new pw"}, {"new_password", "another pw"}}, token);
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "{}");
  // After the failed change the local hash must still match the password the cloud has.
  EXPECT_TRUE(verify_password("brand new pw", local_user(srv, "jo")->password_hash));
}

TEST(ChangePassword, WithoutCloud) {
  TestServer srv;
  auto token = srv.make_user("kim", "old pw");
  // Uses one session token throughout, so the final sign-in shows the changed password and not
  // just a live session.
  auto change = [&](const char* current, const char* next) {
    return srv.post_json("/api/auth/change-password", ojson{{"current_password", current}, {"new_password", next}},
                         token);
  };
  EXPECT_EQ(change("typo", "long enough").json(), error_body("your current password isn't right"));
  // Without a cloud the local rule decides: six characters are refused here and the seven of
  // "seven77" are accepted below.
  EXPECT_EQ(change("old pw", "sixsix").json(), error_body("the new password is too short"));
  // Characters, not bytes: six letters with accents are still six.
  EXPECT_EQ(change("old pw", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").json(), error_body("the new password is too short"));
  auto ok = change("old pw", "seven77");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), ojson({{"changed", true}}));
  EXPECT_TRUE(signs_in(srv, "kim", "seven77"));
}

TEST_F(CloudAccounts, RenewalKeepsTheCloudSession) {
  auto token = srv.make_user("lu", "pw");
  auto id = srv.user_id("lu");
  cloud.add_account("lu", std::nullopt, "pw");
  // Issued and saved directly, so the test knows the exact token that the renewal has to replace.
  auto first = cloud.issue_token("lu");
  cloud::save_cloud_session(*srv.state(), std::nullopt, id, first);

  auto r = srv.post_json("/api/auth/renew", ojson{{"remember_days", 7}}, token);
  ASSERT_EQ(r.status, 200);
  auto renewed = map_token(srv, id);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first);
  EXPECT_TRUE(cloud.token_valid(*renewed));
  // The cloud call is authorised with the stored cloud token, not with the local token the caller
  // sent.
  EXPECT_EQ(cloud.requests_to("/auth/renew").back().headers.at("authorization"), "Bearer " + first);
  EXPECT_EQ(cloud.bodies_to("/auth/renew").back().dump(), R"({"remember_days":7})");
  // With 7 days the renewed session is also written to the table, as one row for this user.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id = $1", id), 1);

  // A failed renewal keeps the current session and still answers.
  for (auto reply : {CloudAccountServer::json_reply(500, ojson::object()),
                     CloudAccountServer::json_reply(200, ojson{{"token", 1}}),
                     StubResponse{200, "<html/>", "text/html", {}, 0}}) {
    cloud.script("/auth/renew", reply);
    EXPECT_EQ(srv.post_json("/api/auth/renew", ojson::object(), token).status, 200);
    EXPECT_EQ(map_token(srv, id), renewed);
  }

  // Without a cloud session there is no cloud call.
  auto other = srv.make_user("mo", "pw");
  // The earlier renewals have left their requests in the record, so the test compares the count
  // before and after.
  auto calls = cloud.requests_to("/auth/renew").size();
  EXPECT_EQ(srv.post_json("/api/auth/renew", ojson::object(), other).status, 200);
  EXPECT_EQ(cloud.requests_to("/auth/renew").size(), calls);

  // Sign-out drops it from memory and from the table.
  EXPECT_EQ(srv.post_json("/api/auth/logout", ojson::object(), token).status, 200);
  // Clearing one place is not enough: the token is kept in the map and, since the 7-day renewal,
  // in the table.
  EXPECT_FALSE(map_token(srv, id));
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 0);
}

// ---- Google sign-in for the desktop ----

std::string page(const std::string& heading, const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Drelva</title></head><body "
         "style=\"font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;justify-content:"
         "center;height:90vh;color:#1f2933\"><div style=\"text-align:center\"><h2>" +
         heading + "</h2><p>" + text + "</p></div></body></html>";
}

const std::string kExpiredPage = page("Sign-in expired", "Start the Google sign-in again from Drelva.");
const std::string kSignedInPage = page("You're signed in", "You can close this tab and return to Drelva.");

// Splits "http://127.0.0.1:PORT/path?query" into port and target.
std::pair<unsigned short, std::string> split_url(const std::string& url) {
  auto rest = url.substr(std::string("http://127.0.0.1:").size());
  auto slash = rest.find('/');
  return {static_cast<unsigned short>(std::stoi(rest.substr(0, slash))), rest.substr(slash)};
}

// Adds the two outside roles to the cloud fixture: browse acts as the user's browser, while begin
// and poll act as the interface. The nonce links them.
class GoogleSignIn : public CloudAccounts {
 protected:
  struct Begun {
    std::string nonce, url;
  };
  Begun begin(const std::string& body = "") {
    // An empty body is sent without a content type, so the route must work when the interface
    // sends nothing.
    auto r = body.empty() ? srv.request("POST", "/api/auth/google/desktop-begin")
                          : srv.request("POST", "/api/auth/google/desktop-begin", body,
                                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j.begin().key(), "nonce");
    return {j["nonce"], j["url"]};
  }
  // A browser: opens the start address at the cloud, follows its redirect to the local page.
  TestResponse browse(const std::string& start_url) {
    auto [cloud_port, target] = split_url(start_url);
    // The redirect is not followed automatically, so the test can look at where the cloud sends
    // the browser.
    auto at_cloud = http_request(cloud_port, "GET", target);
    EXPECT_EQ(at_cloud.status, 302) << at_cloud.body;
    auto location = at_cloud.header("location");
    EXPECT_TRUE(location);
    auto [local_port, back] = split_url(*location);
    // The cloud must send the browser back to this very server, whose port was part of the start
    // address.
    EXPECT_EQ(local_port, srv.port());
    return srv.get(back);
  }
  // The reply is returned for any status, and the pointer is for tests that also need the code.
  // Reading a finished result uses up the attempt, so a second poll is not the same as the first.
  ojson poll(const std::string& nonce, int* status = nullptr) {
    auto r = srv.get("/api/auth/google/desktop-poll?nonce=" + nonce);
    if (status) *status = r.status;
    return r.json();
  }
};

TEST_F(GoogleSignIn, Availability) {
  EXPECT_EQ(srv.get("/api/auth/google/config").json(), ojson({{"enabled", true}}));
  cloud.set_google(false, std::nullopt);
  EXPECT_EQ(srv.get("/api/auth/google/config").json(), ojson({{"enabled", false}}));
  // Only the JSON value true switches the feature on. A string "true", the number 1, HTML and an
  // empty body all count as off, and the route still answers 200.
  for (const char* body : {R"({"enabled":"true"})", R"({"enabled":1})", "<html/>", ""}) {
    SCOPED_TRACE(body);
    cloud.script("/auth/google/config", StubResponse{200, body, "application/json", {}, 0});
    auto r = srv.get("/api/auth/google/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), ojson({{"enabled", false}}));
  }
  // The status is not looked at.
  cloud.script("/auth/google/config", CloudAccountServer::json_reply(500, ojson{{"enabled", true}}));
  EXPECT_EQ(srv.get("/api/auth/google/config").json(), ojson({{"enabled", true}}));
}

TEST_F(GoogleSignIn, BeginHandsOutTheStartAddress) {
  // A second server on the same cloud, this time with two slashes after the address; the expected
  // URL has neither of them.
  TestServer slash(with_cloud(cloud.url("//")));
  auto r = slash.request("POST", "/api/auth/google/desktop-begin");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  std::string nonce = j["nonce"];
  ASSERT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  std::string return_to = "http://127.0.0.1:" + std::to_string(slash.port()) +
                          "/api/auth/google/desktop-complete?nonce=" + nonce;
  // The return address has "?" and "=" of its own. Encoded, it stays one parameter of the start
  // address, and the nonce comes back with it.
  EXPECT_EQ(j["url"], cloud.url("/auth/google/start?mode=desktop&return_to=") + cloud::form_encode(return_to));
  // Checks the encoding against fixed text, so the test doesn't rest on form_encode alone.
  EXPECT_NE(j["url"].get<std::string>().find("return_to=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  auto& pending = slash.state()->pending_google_sign_ins;
  ASSERT_EQ(pending.count(nonce), 1u);
  EXPECT_EQ(pending.at(nonce).status, "pending");
  // No body was sent, so no choice is stored; the attempt keeps the choice because the token is
  // issued only at the end.
  EXPECT_FALSE(pending.at(nonce).remember_days);
  EXPECT_EQ(slash.get("/api/auth/google/desktop-poll?nonce=" + nonce).json(), ojson({{"status", "pending"}}));
}

TEST_F(GoogleSignIn, EndToEnd) {
  cloud.add_account("nia", "nia@example.com", "pw");
  cloud.set_google(true, "nia");
  // An unreadable body counts as no choice, as for the guest. The first round creates the local
  // user and the later two must find it again.
  for (auto [body, days] : {std::pair<std::string, std::int64_t>{"", 1}, {"not json", 1}, {R"({"remember_days":30})", 30}}) {
    SCOPED_TRACE(body);
    auto b = begin(body);
    EXPECT_EQ(poll(b.nonce), ojson({{"status", "pending"}}));
    // The browser's return trip completes the attempt: the same nonce reads "pending" before it
    // and "done" after it.
    auto shown = browse(b.url);
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(shown.body, kSignedInPage);
    // The session is stored before the interface polls.
    auto user = local_user(srv, "nia");
    ASSERT_TRUE(user);
    EXPECT_TRUE(map_token(srv, user->id));

    auto done = poll(b.nonce);
    ASSERT_EQ(done["status"], "done");
    // Checks the order of the three members as well as their names.
    EXPECT_EQ(std::vector<std::string>({"status", "token", "username"}),
              std::vector<std::string>({done.begin().key(), std::next(done.begin()).key(), std::next(done.begin(), 2).key()}));
    EXPECT_EQ(done["username"], "nia");
    auto left = lifetime(done["token"]);
    EXPECT_LE(left, days * kDay);
    EXPECT_GE(left, days * kDay - 30);
    EXPECT_EQ(srv.get("/api/users", done["token"]).status, 200);

    int status = 0;
    // The result contains a token, so it is handed out once; after that the nonce is unknown.
    EXPECT_EQ(poll(b.nonce, &status), error_body("unknown sign-in attempt"));
    EXPECT_EQ(status, 404);
    // A later visit of the page finds nothing.
    EXPECT_EQ(srv.get("/api/auth/google/desktop-complete?nonce=" + b.nonce + "&token=x").body, kExpiredPage);
  }
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM users WHERE username = 'nia'"), 1);
  // Only the attempt started with remember_days 30 left a stored session.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 1);
  // Google sign-in sets no password: the local one stays unknown.
  EXPECT_FALSE(verify_password("pw", local_user(srv, "nia")->password_hash));
}

// Each failure has to reach two readers: the browser gets a page and the polling interface gets an
// error with the same message.
TEST_F(GoogleSignIn, FailedCompletions) {
  struct Case {
    const char* what;
    std::string query;
    std::optional<StubResponse> me;
    std::string message;
  };
  cloud.add_account("oz", std::nullopt, "pw");
  const std::string valid = cloud.issue_token("oz");
  // In the first row the query decodes to markup and quotes, with "+" standing for a blank. The
  // third row has both parameters, and the message shows that the token was tried and the error
  // ignored. The last row uses a genuine token, so the late reply is the only thing that can fail.
  const Case cases[] = {
      {"cloud error with markup", "&error=%3Cb%3Enope%3C%2Fb%3E+%26+%22q%22+'s'", std::nullopt,
       "<b>nope</b> & \"q\" 's'"},
      {"neither token nor error", "", std::nullopt, "Google sign-in failed"},
      {"token wins over error, cloud rejects it", "&token=forged&error=ignored", std::nullopt,
       "the cloud rejected the sign-in"},
      {"cloud unreachable", "&token=" + valid, StubResponse{200, "{}", "application/json", {}, 1000},
       kUnreachable},
  };
  ShortCloudTimeout limit(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_scripts();
    if (c.me) cloud.script("/auth/me", *c.me);
    auto b = begin();
    auto shown = srv.get("/api/auth/google/desktop-complete?nonce=" + b.nonce + c.query);
    EXPECT_EQ(shown.status, 200);
    // The expected text is escaped one character at a time, so the "&" of an added entity isn't
    // escaped again. The apostrophe stays as it is.
    std::string escaped;
    for (char ch : c.message) {
      if (ch == '&') escaped += "&amp;";
      else if (ch == '<') escaped += "&lt;";
      else if (ch == '>') escaped += "&gt;";
      else if (ch == '"') escaped += "&quot;";
      else escaped += ch;
    }
    EXPECT_EQ(shown.body, page("Sign-in failed", escaped));
    // JSON needs no HTML escaping, so the interface receives the message with its plain
    // characters.
    EXPECT_EQ(poll(b.nonce), ojson({{"status", "error"}, {"error", c.message}}));
  }
  EXPECT_FALSE(local_user(srv, "oz"));
}

TEST_F(GoogleSignIn, ExpiryCapAndBadQueries) {
  auto b = begin();
  {
    std::lock_guard l(srv.state()->pending_google_sign_ins_mutex);
    // At 61 minutes the attempt is past its lifetime, so even a visit with a token gets the
    // expired page.
    srv.state()->pending_google_sign_ins.at(b.nonce).created -= std::chrono::minutes(61);
  }
  EXPECT_EQ(srv.get("/api/auth/google/desktop-complete?nonce=" + b.nonce + "&token=t").body, kExpiredPage);
  int status = 0;
  poll(b.nonce, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(srv.get("/api/auth/google/desktop-complete?nonce=unknown").body, kExpiredPage);

  {
    std::lock_guard l(srv.state()->pending_google_sign_ins_mutex);
    auto& m = srv.state()->pending_google_sign_ins;
    // Ten minutes is well within the lifetime, so the cap decides what goes. The steps of one
    // millisecond make filler0 the oldest.
    auto t = std::chrono::steady_clock::now() - std::chrono::minutes(10);
    for (size_t i = 0; i < routes::kPendingCap; ++i) {
      PendingGoogleSignIn p;
      p.created = t + std::chrono::milliseconds(i);
      m["filler" + std::to_string(i)] = p;
    }
  }
  // The new attempt is admitted even when the map is full; the oldest one gives way to it.
  auto fresh = begin();
  {
    std::lock_guard l(srv.state()->pending_google_sign_ins_mutex);
    auto& m = srv.state()->pending_google_sign_ins;
    EXPECT_EQ(m.size(), routes::kPendingCap);
    EXPECT_TRUE(m.count(fresh.nonce));
    EXPECT_FALSE(m.count("filler0"));
  }

  // A missing nonce is a malformed request and gives 400, while an unknown one gets 404 or the
  // expired page.
  EXPECT_EQ(srv.get("/api/auth/google/desktop-poll").status, 400);
  EXPECT_EQ(srv.get("/api/auth/google/desktop-complete?token=x").status, 400);
}

TEST(GoogleStartUrl, BaseThatIsNotAUrl) {
  TestServer srv(with_cloud("not a url"));
  auto r = srv.request("POST", "/api/auth/google/desktop-begin");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
  // The attempt is stored before the start address is built, so it remains after this failure.
  // With no cloud address the route stops earlier and stores nothing.
  EXPECT_EQ(srv.state()->pending_google_sign_ins.size(), 1u);
}

}  // namespace
}  // namespace drelva::test
