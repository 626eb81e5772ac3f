/*
 * Follows a user's cloud token through its two homes: the in-memory map of the server state and
 * the encrypted cloud_sessions row. Saving fills the map, and also the row when the session is to
 * be remembered; signing out clears both, and building a new state fills the map from the rows.
 * The login tests put a scripted account server behind cloud_login and look at the map and the
 * table afterwards. The reconnect tests take the same path through the HTTP route, where the local
 * password is checked first.
 */
#include "cloud/sessions.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "desktop/activation.h"
#include "util/crypto.h"
#include "db/query.h"
#include "util/time.h"

namespace drelva::test {
namespace {

struct StoredSession {
  std::string token, expires_at;
};

// The query result wraps an optional: the outer level tells whether the query ran, the inner one
// whether the user has a row. A failed query fails the test and then reads as no row.
std::optional<StoredSession> stored(TestServer& srv, const std::string& user_id) {
  auto conn = srv.pool().get();
  EXPECT_TRUE(conn);
  auto row = db::query_opt(conn->db(), "SELECT token, expires_at FROM cloud_sessions WHERE user_id = $1",
                           [](const db::Row& r) { return StoredSession{r.text("token"), r.text("expires_at")}; },
                           user_id);
  EXPECT_TRUE(row);
  return row ? *row : std::nullopt;
}

class CloudSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.make_user("ann", "local pass");
    ann = srv.user_id("ann");
  }
  // The account server is declared before srv because srv's options take its URL. Members are
  // destroyed in reverse order, so it also outlives the backend that calls it.
  CloudAccountServer cloud;
  TestServer srv{with_cloud(cloud.url())};
  std::string ann;
};

TEST_F(CloudSessions, RememberedOnlyForSevenAndThirtyDaysAndEncrypted) {
  struct Case {
    std::optional<std::int64_t> remember;
    bool persisted;
  };
  // Just 7 and 30 days lead to a row. Other numbers, zero, a negative one and an absent value are
  // not errors: the token is still held in the map.
  const Case cases[] = {{7, true}, {30, true}, {14, false}, {0, false}, {std::nullopt, false}, {-7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remember ? std::to_string(*c.remember) : "absent");
    // Clears what the case before stored; otherwise the row written for 30 days would still be
    // there when 14 is expected to leave none.
    cloud::sign_out_cloud(*srv.state(), ann);
    auto before = std::chrono::system_clock::now();
    cloud::save_cloud_session(*srv.state(), c.remember, ann, "secret-cloud-token");
    EXPECT_EQ(map_token(srv, ann), "secret-cloud-token");
    auto row = stored(srv, ann);
    ASSERT_EQ(row.has_value(), c.persisted);
    if (!row) continue;
    // Never the plain token; the provider-key cipher opens it.
    EXPECT_EQ(row->token.find("secret-cloud-token"), std::string::npos);
    auto opened = open_cloud_token(test::kTestApiKeySecret, row->token);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "secret-cloud-token");
    auto expires = parse_rfc3339(row->expires_at);
    ASSERT_TRUE(expires);
    // The start time was taken before the save and is cut to whole seconds, so the difference
    // can't fall below the full span. For 7 days it must lie between 604800 and 604830 seconds,
    // the extra 30 leaving room for a slow run.
    auto ahead = (expires->seconds - std::chrono::floor<std::chrono::seconds>(before)).count();
    EXPECT_GE(ahead, *c.remember * 86400);
    EXPECT_LE(ahead, *c.remember * 86400 + 30);
    // Formatting the parsed time must give back the stored text exactly, so the column holds the
    // format that format_time writes.
    EXPECT_EQ(format_time(*expires), row->expires_at);
  }
}

TEST_F(CloudSessions, SecondSaveReplacesAndSignOutDropsBoth) {
  cloud::save_cloud_session(*srv.state(), 7, ann, "first");
  cloud::save_cloud_session(*srv.state(), 30, ann, "second");
  EXPECT_EQ(map_token(srv, ann), "second");
  // The second save overwrites the user's row instead of adding another.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 1);
  EXPECT_EQ(*open_cloud_token(test::kTestApiKeySecret, stored(srv, ann)->token), "second");

  cloud::sign_out_cloud(*srv.state(), ann);
  EXPECT_FALSE(map_token(srv, ann));
  EXPECT_FALSE(stored(srv, ann));

  // Only a row (as after a restart whose map was rebuilt without it), then only a map entry.
  cloud::save_cloud_session(*srv.state(), 7, ann, "row-only");
  { std::lock_guard l(srv.state()->cloud_tokens_mutex); srv.state()->cloud_tokens.clear(); }
  // With the map emptied, sign-out has to delete the row without finding a token in memory first.
  cloud::sign_out_cloud(*srv.state(), ann);
  EXPECT_FALSE(stored(srv, ann));
  cloud::save_cloud_session(*srv.state(), std::nullopt, ann, "map-only");
  cloud::sign_out_cloud(*srv.state(), ann);
  EXPECT_FALSE(map_token(srv, ann));
  // Nobody to sign out: nothing happens.
  cloud::sign_out_cloud(*srv.state(), "no-such-user");
}

TEST_F(CloudSessions, RememberedSessionSurvivesRestart) {
  cloud::save_cloud_session(*srv.state(), 30, ann, "kept");
  cloud::save_cloud_session(*srv.state(), std::nullopt, srv.user_id("guest"), "forgotten");
  // The state a later activation builds reads the encrypted row back.
  auto reopened = build_workspace_state(srv.backend(), "default", false);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // Comparing the whole map proves two things: ann's row was decrypted, and the guest's token,
  // saved without a remember value, did not come back.
  EXPECT_EQ((*reopened)->cloud_tokens, (std::map<std::string, std::string>{{ann, "kept"}}));
}

TEST_F(CloudSessions, CloudLoginOutcomes) {
  cloud.add_account("ann", "ann@example.com", "local pass");
  struct Case {
    const char* what;
    std::optional<StubResponse> script;
    bool connected;
  };
  const Case cases[] = {
      {"refused credentials", CloudAccountServer::json_reply(401, ojson{{"error", "no"}}), false},
      {"server failure", CloudAccountServer::json_reply(503, ojson{{"error", "down"}}), false},
      {"HTML body", StubResponse{200, "<html>hi</html>", "text/html", {}, 0}, false},
      {"token is a number", CloudAccountServer::json_reply(200, ojson{{"token", 42}}), false},
      {"no token member", CloudAccountServer::json_reply(200, ojson{{"ok", true}}), false},
      {"accepted", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A scripted reply stays in force until cleared, so without this the accepted case would get
    // the reply of the case before it instead of the real account check.
    cloud.clear_scripts();
    if (c.script) cloud.script("/auth/login", *c.script);
    cloud::sign_out_cloud(*srv.state(), ann);
    cloud::cloud_login(*srv.state(), 7, ann, "ann", "local pass");
    auto token = map_token(srv, ann);
    EXPECT_EQ(token.has_value(), c.connected);
    if (token) {
      EXPECT_TRUE(cloud.token_valid(*token));
      // The login asked for 7 days, so an accepted token must reach the table as well as the map.
      EXPECT_TRUE(stored(srv, ann));
    }
  }
  // The accepted case is last in the table, so this is the request it sent.
  auto sent = cloud.bodies_to("/auth/login").back();
  EXPECT_EQ(sent.dump(), R"({"username":"ann","password":"local pass","remember_days":7})");

  // A failed attempt keeps the token already held.
  cloud.script("/auth/login", CloudAccountServer::json_reply(500, ojson::object()));
  cloud::save_cloud_session(*srv.state(), std::nullopt, ann, "older");
  cloud::cloud_login(*srv.state(), std::nullopt, ann, "ann", "local pass");
  EXPECT_EQ(map_token(srv, ann), "older");
}

TEST(CloudLogin, UnreachableAndSlowServersStoreNothing) {
  ShortCloudTimeout limit(300);
  CloudAccountServer cloud;
  // The late reply is a valid 200 with a token, so nothing but the 300 ms limit keeps that token
  // from being stored.
  cloud.script("/auth/login", StubResponse{200, R"({"token":"late"})", "application/json", {}, 1000});
  // The first address has no listener and the second answers after a second. Each gets a new
  // backend, so the row count covers one attempt only.
  for (std::string base : {"http://127.0.0.1:" + std::to_string(closed_port()), cloud.url()}) {
    SCOPED_TRACE(base);
    TestServer srv(with_cloud(base));
    srv.make_user("ann", "pw");
    auto id = srv.user_id("ann");
    cloud::cloud_login(*srv.state(), 30, id, "ann", "pw");
    EXPECT_FALSE(map_token(srv, id));
    EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 0);
  }
}

TEST(CloudLogin, WithoutCloudAddressSendsNothing) {
  CloudAccountServer cloud;
  TestServer srv;
  srv.make_user("ann", "pw");
  cloud::cloud_login(*srv.state(), 30, srv.user_id("ann"), "ann", "pw");
  // A default TestServer has no cloud address, so the login ends with no token held, even though
  // 30 days were asked for.
  EXPECT_FALSE(map_token(srv, srv.user_id("ann")));
  EXPECT_TRUE(cloud.requests().empty());
}

// ---- POST /api/sync/reconnect ----

TEST_F(CloudSessions, ReconnectChecksThePasswordAndReportsTheSession) {
  cloud.add_account("ann", std::nullopt, "local pass");
  auto token = srv.token_for(ann, "ann");

  auto wrong = srv.post_json("/api/sync/reconnect", ojson{{"password", "nope"}}, token);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json(), error_body("invalid password"));
  // The local password is checked before the cloud is asked, so a wrong one never leaves the
  // backend.
  EXPECT_TRUE(cloud.requests_to("/auth/login").empty());
  EXPECT_FALSE(map_token(srv, ann));

  auto ok = srv.post_json("/api/sync/reconnect", ojson{{"password", "local pass"}}, token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), ojson({{"connected", true}}));
  EXPECT_TRUE(cloud.token_valid(*map_token(srv, ann)));
  // Not remembered: memory only.
  EXPECT_FALSE(stored(srv, ann));
  EXPECT_EQ(cloud.bodies_to("/auth/login").back()["remember_days"], nullptr);

  // The cloud is down: whether an older token is still held decides.
  cloud.script("/auth/login", CloudAccountServer::json_reply(503, ojson::object()));
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", "local pass"}}, token).json(),
            ojson({{"connected", true}}));
  // Dropping the held token is the one change between the two calls: both logins get the 503, yet
  // the first reports true and this next one false.
  cloud::sign_out_cloud(*srv.state(), ann);
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", "local pass"}}, token).json(),
            ojson({{"connected", false}}));

  // Shape errors are the body reader's; a user whose row is gone is refused.
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", 5}}, token).status, 422);
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", "x"}}).status, 401);
}

TEST(Reconnect, WithoutCloudAddressReportsOnlyTheMap) {
  TestServer srv;
  auto token = srv.make_user("ann", "pw");
  auto id = srv.user_id("ann");
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", "pw"}}, token).json(),
            ojson({{"connected", false}}));
  // Puts a token straight into the map. No login can run without a cloud address, so this entry
  // alone turns the answer from false to true.
  cloud::save_cloud_session(*srv.state(), std::nullopt, id, "held");
  EXPECT_EQ(srv.post_json("/api/sync/reconnect", ojson{{"password", "pw"}}, token).json(),
            ojson({{"connected", true}}));
}

}  // namespace
}  // namespace drelva::test
