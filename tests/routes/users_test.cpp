/*
 * Drives the user routes of a test server over HTTP and checks the replies together with the rows
 * behind them. Requests go through srv with the guest token that SetUp fetches, while sql() and
 * count() work on the same server's database directly, to prepare states such as a used e-mail and
 * to show what a request left behind. The guest has a row in users too, so it turns up in lists
 * and totals, and the create tests compare the count before and after instead of expecting a fixed
 * number.
 */
#include <gtest/gtest.h>

#include "routes/accounts_fixture.h"

namespace drelva::test {
namespace {

// gtest builds a new Users object for every test, so srv and token are not carried over. The list
// test depends on that: it expects exactly the guest and the two users it made.
class Users : public ::testing::Test {
 protected:
  void SetUp() override { token = srv.guest_token(); }
  // Counts in the table and not through GET /api/users, so a row left behind by a failed create is
  // seen whatever the list route shows.
  std::int64_t users() { return count(srv, "SELECT COUNT(*) AS n FROM users"); }
  TestServer srv;
  std::string token;
};

TEST_F(Users, CreateAnswersTheUserWithoutItsHash) {
  auto r = srv.post_json("/api/users",
                         {{"username", " Ada "}, {"password", "pw"}, {"name", "Ada"}, {"email", "ada@example.com"},
                          {"ignored", 1}},
                         token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  // Comparing the keys as a list pins their order as well as their number, so neither
  // password_hash nor the unknown field sent along can slip into the reply.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "name", "surname", "email", "created_at"}));
  EXPECT_TRUE(is_uuid(j["id"].get<std::string>()));
  EXPECT_EQ(j["username"], " Ada ");  // stored as sent
  EXPECT_EQ(j["surname"], nullptr);
  EXPECT_EQ(j["email"], "ada@example.com");
  EXPECT_EQ(srv.get("/api/users/" + j["id"].get<std::string>(), token).json(), j);

  // The stored hash verifies the password; sign-in trims the typed name to "Ada", which is
  // another user name, while the e-mail finds the account.
  auto login = srv.post_json("/api/auth/login", {{"username", "ada@example.com"}, {"password", "pw"}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["username"], " Ada ");
}

TEST_F(Users, CreateRefusals) {
  srv.make_user("taken");
  // The e-mail is written by SQL because make_user is given just a name; without it the e-mail
  // case below would have nothing to collide with.
  sql(srv, "UPDATE users SET email = 'used@example.com' WHERE username = 'taken'");
  struct Case {
    const char* what;
    ojson body;
    int status;
    const char* error;  // nullptr: the framework's own text
  };
  // The blank name contains U+3000, a wide space outside ASCII, so trimming ASCII blanks alone
  // would let it pass. An empty password is a value the route refuses with 400, while a missing
  // one fails on the shape of the body with 422. The e-mail case uses the free name x, so the
  // e-mail alone can cause its 409.
  const Case cases[] = {
      {"blank user name", {{"username", " \u3000 "}, {"password", "pw"}}, 400, "username and password are required"},
      {"empty password", {{"username", "x"}, {"password", ""}}, 400, "username and password are required"},
      {"user name taken", {{"username", "taken"}, {"password", "pw"}}, 409, "username already taken"},
      {"e-mail taken", {{"username", "x"}, {"password", "pw"}, {"email", "used@example.com"}}, 409,
       "email already taken"},
      {"no password", {{"username", "x"}}, 422, nullptr},
      {"name of the wrong type", {{"username", "x"}, {"password", "pw"}, {"name", 3}}, 422, nullptr},
  };
  const auto before = users();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = srv.post_json("/api/users", c.body, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.json(), error_body(c.error));
    }
  }
  EXPECT_EQ(users(), before);
}

TEST_F(Users, CreateComparesExactly) {
  srv.make_user("taken");
  sql(srv, "UPDATE users SET email = 'used@example.com' WHERE username = 'taken'");
  // Other letter case is another user name and another e-mail; a password of blanks counts.
  EXPECT_EQ(srv.post_json("/api/users", {{"username", "Taken"}, {"password", "  "}}, token).status, 200);
  EXPECT_EQ(
      srv.post_json("/api/users", {{"username", "u2"}, {"password", "pw"}, {"email", "USED@example.com"}}, token).status,
      200);
  // Any number of users may have no e-mail.
  EXPECT_EQ(srv.post_json("/api/users", {{"username", "u3"}, {"password", "pw"}, {"email", nullptr}}, token).status, 200);
  EXPECT_EQ(srv.post_json("/api/users", {{"username", "u4"}, {"password", "pw"}}, token).status, 200);
  // A blank e-mail skips the check and is stored; a second one is refused by the unique index.
  auto r = srv.post_json("/api/users", {{"username", "u5"}, {"password", "pw"}, {"email", " "}}, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["email"], " ");
  // Counted after u5 is in, so the refused u6 has to leave the total where it is.
  const auto before = users();
  r = srv.post_json("/api/users", {{"username", "u6"}, {"password", "pw"}, {"email", " "}}, token);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json()["error"].get<std::string>().find("UNIQUE"), std::string::npos) << r.body;
  EXPECT_EQ(users(), before);
}

TEST_F(Users, ListIsOrderedByCreationTime) {
  srv.make_user("b");
  srv.make_user("a");
  // By insertion the guest comes first, then b, then a. The dates turn this round: a is from 2000,
  // b from 2001 and the guest keeps its recent time, so a list in insertion order would fail.
  sql(srv, "UPDATE users SET created_at = '2001-01-01T00:00:00+00:00' WHERE username = 'b'");
  sql(srv, "UPDATE users SET created_at = '2000-01-01T00:00:00+00:00' WHERE username = 'a'");
  auto r = srv.get("/api/users", token);
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (const auto& u : r.json()) {
    names.push_back(u["username"]);
    EXPECT_FALSE(u.contains("password_hash"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "guest"}));
  EXPECT_EQ(srv.get("/api/users").status, 401);
}

TEST_F(Users, GetUnknown) {
  auto r = srv.get("/api/users/no-such-id", token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("user not found"));
}

TEST_F(Users, Update) {
  auto created = srv.post_json("/api/users",
                               {{"username", "eve"}, {"password", "old"}, {"name", "Eve"}, {"email", "eve@example.com"}},
                               token)
                     .json();
  const std::string path = "/api/users/" + created["id"].get<std::string>();

  // {} rewrites the row with its own values; null or absence keeps a value.
  auto r = srv.put_json(path, ojson::object(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  // created holds the public fields, created_at included, so this catches a field that the empty
  // update would blank or renew.
  EXPECT_EQ(r.json(), created);
  r = srv.put_json(path, {{"name", nullptr}, {"email", nullptr}, {"surname", "Smith"}}, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["name"], "Eve");
  EXPECT_EQ(r.json()["email"], "eve@example.com");
  EXPECT_EQ(r.json()["surname"], "Smith");
  EXPECT_EQ(r.json()["created_at"], created["created_at"]);

  // A new password replaces the hash; an empty user name is not refused.
  r = srv.put_json(path, {{"password", "new"}, {"username", ""}}, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["username"], "");
  // Signing in by e-mail is needed because the user name has just become empty. The pair of logins
  // shows that the old hash is gone and the new one works.
  EXPECT_EQ(srv.post_json("/api/auth/login", {{"username", "eve@example.com"}, {"password", "old"}}).status, 401);
  EXPECT_EQ(srv.post_json("/api/auth/login", {{"username", "eve@example.com"}, {"password", "new"}}).status, 200);

  r = srv.put_json("/api/users/no-such-id", {{"name", "x"}}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("user not found"));
  EXPECT_EQ(srv.put_json(path, {{"name", 1}}, token).status, 422);
}

TEST_F(Users, UpdateToATakenNameOrEmailIsRefusedByTheDatabase) {
  srv.make_user("frank");
  sql(srv, "UPDATE users SET email = 'frank@example.com' WHERE username = 'frank'");
  srv.make_user("gina");
  const std::string path = "/api/users/" + srv.user_id("gina");
  // The first body pairs the taken name with a free value for name. If the update were written in
  // parts, "lost" would remain on gina; the checks after the loop expect null.
  for (const ojson& body : {ojson{{"username", "frank"}, {"name", "lost"}}, ojson{{"email", "frank@example.com"}}}) {
    auto r = srv.put_json(path, body, token);
    // Create looks the values up and answers 409; a collision in an update surfaces as the
    // database's own error.
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.json()["error"].get<std::string>().find("UNIQUE"), std::string::npos) << r.body;
  }
  auto gina = srv.get(path, token).json();
  EXPECT_EQ(gina["username"], "gina");
  EXPECT_EQ(gina["name"], nullptr);
  EXPECT_EQ(gina["email"], nullptr);
}

TEST_F(Users, Delete) {
  std::string hana_token = srv.make_user("hana");
  std::string hana = srv.user_id("hana");
  std::string team = new_uuid(), now = now_rfc3339();
  sql(srv, "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, 'T', $2, $2)", team, now);
  sql(srv, "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3)", team, hana, now);
  std::string folder = insert_folder(srv);
  // The page is created by the guest. Had hana created it, the foreign key on its creator would
  // block the deletion, as the next test shows.
  std::string page = insert_page(srv, folder, srv.user_id("guest"));
  sql(srv,
      "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES ($1, $2, 'read', "
      "$3, $3)",
      page, hana, now);

  // Deleting oneself works; the deleted account's next request fails authentication.
  auto r = srv.del("/api/users/" + hana, hana_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM team_members WHERE user_id = $1", hana), 0);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM page_user_access WHERE user_id = $1", hana), 0);
  // The token worked for the delete just before; the 401 shows that the account is looked up again
  // for this request.
  r = srv.get("/api/users", hana_token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), error_body("your account no longer exists - please sign in again"));

  r = srv.del("/api/users/" + hana, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("user not found"));
}

TEST_F(Users, DeletingAPageCreatorIsRefusedAndKeepsEverything) {
  srv.make_user("ivan");
  std::string ivan = srv.user_id("ivan");
  std::string team = new_uuid(), now = now_rfc3339();
  sql(srv, "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, 'T', $2, $2)", team, now);
  sql(srv, "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3)", team, ivan, now);
  std::string folder = insert_folder(srv);
  // This page blocks the deletion, as it names ivan as its creator. The other one belongs to the
  // guest and merely carries an access row for ivan.
  std::string own = insert_page(srv, folder, ivan);
  std::string other = insert_page(srv, folder, srv.user_id("guest"));
  sql(srv,
      "INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) VALUES ($1, $2, 'write', "
      "$3, $3)",
      other, ivan, now);

  auto r = srv.del("/api/users/" + ivan, token);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json()["error"].get<std::string>().find("FOREIGN KEY"), std::string::npos) << r.body;
  EXPECT_EQ(srv.get("/api/users/" + ivan, token).status, 200);
  // The Delete test sees rows like these removed along with the user. Here they must survive, so
  // the deletion is all or nothing: a failure at the user row may not leave the membership or the
  // access rows already gone.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM team_members WHERE user_id = $1", ivan), 1);
  EXPECT_EQ(access_of(srv, other, ivan), "write");
  EXPECT_EQ(access_of(srv, own, ivan), "write");
}

}  // namespace
}  // namespace drelva::test
