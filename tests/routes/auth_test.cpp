/*
 * Drives the local sign-in, guest, renewal and sign-out routes over HTTP and checks both the
 * replies and what they leave behind. SignIn tests read the returned token, decoding its claims
 * and measuring its remaining life. SignOut tests prepare two workspace databases and the
 * in-memory cloud token map, send one logout, then count the sessions that survive. Googletest
 * builds a new fixture for each test, so rows and tokens changed in one test do not reach the
 * next.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "db/open.h"
#include "routes/accounts_fixture.h"
#include "desktop/workspaces.h"

namespace drelva::test {
namespace {

// Seconds in a day, the token life expected when the request names no accepted remember_days.
constexpr std::int64_t kDay = 86400;

// Lifetimes are checked against the wall clock with some slack for a slow machine.
void expect_lifetime(const std::string& token, std::int64_t seconds) {
  // Time only takes away from a token's life after it is issued, so the upper bound needs no
  // slack. A 7-day token passes with 604770 to 604800 seconds left.
  auto left = lifetime(token);
  EXPECT_LE(left, seconds);
  EXPECT_GE(left, seconds - 30);
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.make_user("alice", "s3cret pass");
    alice = srv.user_id("alice");
    sql(srv, "UPDATE users SET email = $1 WHERE id = $2", "Alice@Example.com", alice);
  }
  TestServer srv;
  std::string alice;
};

TEST_F(SignIn, TableOfCases) {
  struct Case {
    const char* what;
    ojson body;
    int status;
    std::int64_t lifetime;  // for 200
  };
  // The padded name has a space, a tab and a no-break space around it, so trimming must cover more
  // than ASCII blanks. Of the numbers tried, 7 and 30 lengthen the token; 14, 0 and null are
  // accepted but give one day.
  const Case cases[] = {
      {"user name", {{"username", "alice"}, {"password", "s3cret pass"}}, 200, kDay},
      {"user name with blanks around it", {{"username", " \talice\u00a0 "}, {"password", "s3cret pass"}}, 200, kDay},
      {"e-mail in other letter case", {{"username", "alice@EXAMPLE.com"}, {"password", "s3cret pass"}}, 200, kDay},
      {"remember 7", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", 7}}, 200, 7 * kDay},
      {"remember 30", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", 30}}, 200, 30 * kDay},
      {"remember 14", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", 14}}, 200, kDay},
      {"remember 0", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", 0}}, 200, kDay},
      {"remember null", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", nullptr}}, 200, kDay},
      {"wrong password", {{"username", "alice"}, {"password", "s3cret"}}, 401, 0},
      {"password is not trimmed", {{"username", "alice"}, {"password", " s3cret pass"}}, 401, 0},
      {"user name is case-sensitive", {{"username", "Alice"}, {"password", "s3cret pass"}}, 401, 0},
      {"unknown user", {{"username", "nobody"}, {"password", "s3cret pass"}}, 401, 0},
      {"guest has no password", {{"username", "guest"}, {"password", ""}}, 401, 0},
      {"guest marker is no password", {{"username", "guest"}, {"password", db::kGuestPasswordMarker}}, 401, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = srv.post_json("/api/auth/login", c.body);
    // A failed ASSERT leaves the whole test, because the token checks below make no sense for a
    // reply with another status.
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = r.json();
    if (c.status == 200) {
      // Two members exactly: a field added to the sign-in reply fails here.
      ASSERT_EQ(j.size(), 2u);
      EXPECT_EQ(j.begin().key(), "token");
      EXPECT_EQ(j["username"], "alice");
      expect_lifetime(j["token"], c.lifetime);
      auto claims = verify_token(j["token"].get<std::string>(), kTestTokenSecret);
      ASSERT_TRUE(claims);
      // The subject is the user's id, whichever of name or e-mail was typed.
      EXPECT_EQ(claims->sub, alice);
      // The token opens the signed-in routes.
      EXPECT_EQ(srv.get("/api/users", j["token"]).status, 200);
    } else {
      // The refusal is the same for an unknown user, a wrong password and the guest, so it doesn't
      // tell which logins exist.
      EXPECT_EQ(j, error_body("invalid email or password"));
    }
  }
}

TEST_F(SignIn, ExactUserNameWinsOverAnotherAccountsEmail) {
  // One account is named like another account's e-mail address; the e-mail owner's row comes
  // first in table order, so only the preference finds the named account.
  srv.make_user("carol", "carol password");
  sql(srv, "UPDATE users SET email = $1 WHERE username = $2", "BOB@example.com", "carol");
  srv.make_user("bob@example.com", "bob password");
  std::string named = srv.user_id("bob@example.com");

  // Both rows match this login, carol's by e-mail in another letter case and the other by exact
  // name. The password belongs to the second, so taking carol's row would give 401.
  auto r = srv.post_json("/api/auth/login", {{"username", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["username"], "bob@example.com");
  EXPECT_EQ(verify_token(r.json()["token"].get<std::string>(), kTestTokenSecret)->sub, named);

  // Another spelling of the e-mail matches no user name, so it finds carol.
  r = srv.post_json("/api/auth/login", {{"username", "Bob@Example.com"}, {"password", "carol password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["username"], "carol");
}

// A wrong type is refused here, while a number outside the accepted set, such as 14, just falls
// back to one day.
TEST_F(SignIn, BodyShapeIsCheckedByTheFramework) {
  EXPECT_EQ(srv.post_json("/api/auth/login", {{"username", "alice"}}).status, 422);
  EXPECT_EQ(srv.post_json("/api/auth/login", {{"username", "alice"}, {"password", 5}}).status, 422);
  EXPECT_EQ(srv.post_json("/api/auth/login", {{"username", "alice"}, {"password", "s3cret pass"}, {"remember_days", "7"}})
                .status,
            422);
  // The JSON is valid, but no content type is given, so the answer is 415 and not 422.
  EXPECT_EQ(srv.request("POST", "/api/auth/login", R"({"username":"alice","password":"s3cret pass"})").status, 415);
}

TEST_F(SignIn, GuestSignIn) {
  // No test code creates this account: it is already in the new server's database.
  const std::string guest = srv.user_id("guest");
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    std::int64_t lifetime;
  };
  const Headers json_type{{"Content-Type", "application/json"}};
  // Unlike the password route, this one refuses no body: anything it can't use counts as no choice
  // and gives one day. The third row asks for 30 days in valid JSON, yet gets one day because the
  // content type is missing.
  const Case cases[] = {
      {"no body", "", {}, kDay},
      {"not JSON", "{remember", json_type, kDay},
      {"no JSON content type", R"({"remember_days":30})", {}, kDay},
      {"empty object", "{}", json_type, kDay},
      {"remember 30", R"({"remember_days":30})", json_type, 30 * kDay},
      {"remember 7", R"({"remember_days":7})", json_type, 7 * kDay},
      {"remember 365", R"({"remember_days":365})", json_type, kDay},
      {"remember of the wrong type", R"({"remember_days":"30"})", json_type, kDay},
      {"an array", "[30]", json_type, kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = srv.request("POST", "/api/auth/guest", c.body, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["username"], "guest");
    expect_lifetime(j["token"], c.lifetime);
    EXPECT_EQ(verify_token(j["token"].get<std::string>(), kTestTokenSecret)->sub, guest);
  }
}

TEST_F(SignIn, GuestSignInWithoutTheGuestAccount) {
  // The account is looked up at request time and not created again on demand, so removing the row
  // is enough to get 404.
  sql(srv, "DELETE FROM users WHERE username = 'guest'");
  auto r = srv.request("POST", "/api/auth/guest");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("guest account not found"));
}

TEST_F(SignIn, RenewalIssuesAFreshTokenFromTheClaims) {
  // Renewal answers the name carried in the token, not the stored one.
  std::string token = srv.token_for(alice, "alice-at-sign-in");
  auto r = srv.post_json("/api/auth/renew", ojson::object(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["username"], "alice-at-sign-in");
  expect_lifetime(r.json()["token"], kDay);
  auto claims = verify_token(r.json()["token"].get<std::string>(), kTestTokenSecret);
  EXPECT_EQ(claims->sub, alice);
  EXPECT_EQ(claims->username, "alice-at-sign-in");

  // The first token is used again for each renewal, so renewing must not make the old token
  // invalid. 31 days is outside the accepted set and falls back to one.
  r = srv.post_json("/api/auth/renew", {{"remember_days", 30}}, token);
  ASSERT_EQ(r.status, 200);
  expect_lifetime(r.json()["token"], 30 * kDay);
  r = srv.post_json("/api/auth/renew", {{"remember_days", 7}}, token);
  expect_lifetime(r.json()["token"], 7 * kDay);
  r = srv.post_json("/api/auth/renew", {{"remember_days", 31}}, token);
  expect_lifetime(r.json()["token"], kDay);

  // The body is required, and the caller must be signed in.
  EXPECT_EQ(srv.request("POST", "/api/auth/renew", "", {{"Authorization", "Bearer " + token}}).status, 415);
  r = srv.post_json("/api/auth/renew", ojson::object());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), error_body("missing authorization header"));
}

TEST_F(SignIn, RenewalKeepsAStoredCloudSessionWithoutACloudAddress) {
  // The map is keyed by user id. The entry is placed by hand because this server is given no cloud
  // address to get one from.
  srv.state()->cloud_tokens[alice] = "cloud-token";
  auto r = srv.post_json("/api/auth/renew", ojson::object(), srv.token_for(alice, "alice"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(srv.state()->cloud_tokens.at(alice), "cloud-token");
}

// Sign-out clears cloud sessions here and, for named accounts, in every other workspace.
class SignOut : public ::testing::Test {
 protected:
  // Three registered workspaces: kOther gets a real database, kMissing gets no file and kBroken
  // gets a file that can't be opened as a database.
  static constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";
  static constexpr const char* kMissing = "99999999-2222-4333-8444-555555555555";
  static constexpr const char* kBroken = "77777777-2222-4333-8444-555555555555";

  // Static because it runs in the initializer of srv: the registry must be complete before the
  // server is built, which is earlier than SetUp.
  static TestServerOptions options() {
    Registry reg = default_registry();
    WorkspaceEntry other{kOther, "Other", now_rfc3339(), std::nullopt};
    WorkspaceEntry missing{kMissing, "Missing", now_rfc3339(), std::nullopt};
    WorkspaceEntry broken{kBroken, "Broken", now_rfc3339(), std::nullopt};
    // Pushed ahead of the others, so a sign-out that stopped at the first failure would leave the
    // sessions in kOther and fail the tests.
    reg.workspaces.push_back(broken);
    reg.workspaces.push_back(other);
    reg.workspaces.push_back(missing);
    TestServerOptions o;
    o.registry = reg;
    return o;
  }

  void SetUp() override {
    // A workspace whose data.db is no database comes first and must not stop the others.
    auto broken = workspace_db_path(srv.data_dir(), kBroken);
    ASSERT_TRUE(broken);
    // An ofstream doesn't create directories; without this the write would fail silently and leave
    // no broken file.
    std::filesystem::create_directories(broken->parent_path());
    std::ofstream(*broken) << "this is not a database, not even close to one";

    // The other workspace has its own "alice", "guest" and "bob", each with a stored session.
    auto path = workspace_db_path(srv.data_dir(), kOther);
    ASSERT_TRUE(path);
    auto pool = db::open_workspace_db(*path);
    ASSERT_TRUE(pool) << pool.error().message();
    other = *pool;
    auto conn = other->get();
    ASSERT_TRUE(conn);
    // The guest row is already there once the database is opened. The new ids differ from those in
    // the current workspace, so these accounts can be matched by name but not by id.
    for (const char* name : {"alice", "bob"})
      ASSERT_TRUE(db::exec(conn->db(),
                           "INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, 'x', $3)",
                           new_uuid(), name, now_rfc3339()));
    // One session for each of the three users, with an expiry far enough away that it can't
    // explain a missing row.
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO cloud_sessions (user_id, token, expires_at) "
                         "SELECT id, 'stored', '2999-01-01T00:00:00+00:00' FROM users"));

    srv.make_user("alice");
    alice = srv.user_id("alice");
    srv.make_user("bob");
    bob = srv.user_id("bob");
    guest = srv.user_id("guest");
    sql(srv,
        "INSERT INTO cloud_sessions (user_id, token, expires_at) "
        "SELECT id, 'stored', '2999-01-01T00:00:00+00:00' FROM users");
    // Sessions live in the table and in this map; sign-out has to clear both.
    for (const auto& id : {alice, bob, guest}) srv.state()->cloud_tokens[id] = "cloud";
  }

  // Returns -1 when the query fails, so a database error can't pass for "no sessions left".
  std::int64_t other_sessions(const std::string& username) {
    auto conn = other->get();
    auto n = db::query_one(
        conn->db(),
        "SELECT COUNT(*) AS n FROM cloud_sessions s JOIN users u ON u.id = s.user_id WHERE u.username = $1",
        [](const db::Row& r) { return r.i64("n"); }, username);
    return n ? *n : -1;
  }

  TestServer srv{options()};
  // Declared after srv, so this reference to the pool is dropped before the server is destroyed.
  std::shared_ptr<db::Pool> other;
  std::string alice, bob, guest;
};

TEST_F(SignOut, NamedUserIsSignedOutEverywhere) {
  auto r = srv.post_json("/api/auth/logout", ojson::object(), srv.token_for(alice, "alice"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"signed_out":true})");

  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id = $1", alice), 0);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id IN ($1, $2)", bob, guest), 2);
  EXPECT_FALSE(srv.state()->cloud_tokens.contains(alice));
  EXPECT_TRUE(srv.state()->cloud_tokens.contains(bob));

  // The alice here has another id, so her session is found through the name in the token. Bob and
  // guest keep theirs.
  EXPECT_EQ(other_sessions("alice"), 0);
  EXPECT_EQ(other_sessions("bob"), 1);
  EXPECT_EQ(other_sessions("guest"), 1);
  // A registered workspace without a database is skipped, not created.
  EXPECT_FALSE(std::filesystem::exists(*workspace_db_path(srv.data_dir(), kMissing)));
}

TEST_F(SignOut, TokenNameReachesAccountsOfThatName) {
  // A token issued to bob under the name "alice" signs bob and every "alice" out.
  auto r = srv.post_json("/api/auth/logout", ojson::object(), srv.token_for(bob, "alice"));
  ASSERT_EQ(r.status, 200);
  // Bob's session goes by the token's id, alice's by its name.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id IN ($1, $2)", alice, bob), 0);
  EXPECT_EQ(other_sessions("alice"), 0);
  // Bob's account in the other workspace has neither that id nor that name, so it stays signed in.
  EXPECT_EQ(other_sessions("bob"), 1);
}

TEST_F(SignOut, GuestTouchesOnlyTheCurrentWorkspace) {
  auto r = srv.post_json("/api/auth/logout", ojson::object(), srv.guest_token());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (ojson{{"signed_out", true}}));
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions WHERE user_id = $1", guest), 0);
  EXPECT_FALSE(srv.state()->cloud_tokens.contains(guest));
  // The guest account exists in both workspaces; following the name as for alice would wrongly end
  // this session.
  EXPECT_EQ(other_sessions("guest"), 1);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 2);
}

TEST_F(SignOut, NeedsASession) {
  auto r = srv.request("POST", "/api/auth/logout", "", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), error_body("invalid or expired token"));
  // The three sessions from SetUp are untouched after the refused call.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM cloud_sessions"), 3);
}

}  // namespace
}  // namespace drelva::test
