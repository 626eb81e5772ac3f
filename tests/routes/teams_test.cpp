/*
 * Sends team requests to a test server with a guest's token, then checks the status, the JSON
 * reply and often the rows left in the database. Each test first creates its teams through the API
 * and, where the result depends on stored times or page grants, writes those rows directly with
 * SQL before the next request. Refusals are checked twice: by the exact error and by counts or
 * reads showing that nothing was stored.
 */
#include <gtest/gtest.h>

#include "routes/accounts_fixture.h"

namespace drelva::test {
namespace {

// Keeps the members in the reply's own order, so comparing the result with a list checks order as
// well as presence and fails on an extra member.
std::vector<std::string> keys_of(const ojson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every element must hold the member as a string. List order is kept, so the comparisons also test
// the server's sorting.
std::vector<std::string> names_of(const ojson& list, const char* member) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[member]);
  return out;
}

// GoogleTest builds a new fixture object for each test, so the server and token are not shared
// between tests. The counts over whole tables rely on this.
class Teams : public ::testing::Test {
 protected:
  void SetUp() override { token = srv.guest_token(); }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
  // failure the test goes on with whatever body came back.
  ojson create(const std::string& name) {
    auto r = srv.post_json("/api/teams", {{"name", name}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::int64_t teams() { return count(srv, "SELECT COUNT(*) AS n FROM teams"); }
  TestServer srv;
  std::string token;
};

TEST_F(Teams, CreateListGet) {
  auto t = create(" Core ");
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"id", "name", "created_at", "updated_at"}));
  // The surrounding spaces survive: a name is stored as sent, not trimmed.
  EXPECT_EQ(t["name"], " Core ");
  EXPECT_EQ(t["created_at"], t["updated_at"]);
  create("beta");
  create("Alpha");
  create("beta");  // names need not be unique

  auto list = srv.get("/api/teams", token).json();
  // The teams were created as " Core ", beta, Alpha, beta, so this order comes from sorting by
  // name, not from creation.
  EXPECT_EQ(names_of(list, "name"), (std::vector<std::string>{" Core ", "Alpha", "beta", "beta"}));

  auto r = srv.get("/api/teams/" + t["id"].get<std::string>(), token);
  ASSERT_EQ(r.status, 200);
  auto full = r.json();
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"id", "name", "created_at", "updated_at", "members"}));
  EXPECT_EQ(full["members"], ojson::array());

  r = srv.get("/api/teams/nope", token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("team not found"));
}

TEST_F(Teams, BlankNamesAreRefusedBeforeAnythingElse) {
  auto t = create("Core");
  const auto before = teams();
  // White space alone counts as blank, line breaks included.
  auto r = srv.post_json("/api/teams", {{"name", " \n "}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), error_body("name is required"));
  r = srv.put_json("/api/teams/" + t["id"].get<std::string>(), {{"name", ""}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), error_body("name cannot be empty"));
  // The blank check comes before the look-up.
  r = srv.put_json("/api/teams/nope", {{"name", " "}}, token);
  EXPECT_EQ(r.status, 400);
  // A body without a name gets 422, while a blank name gets 400.
  EXPECT_EQ(srv.post_json("/api/teams", {{"title", "x"}}, token).status, 422);
  EXPECT_EQ(teams(), before);
  EXPECT_EQ(srv.get("/api/teams/" + t["id"].get<std::string>(), token).json()["name"], "Core");
}

TEST_F(Teams, RenameChangesOnlyNameAndUpdateTime) {
  auto t = create("Core");
  const std::string id = t["id"];
  // Backdating both times makes the later comparison strict; otherwise a rename within the same
  // clock step could leave equal times.
  sql(srv, "UPDATE teams SET created_at = $1, updated_at = $1 WHERE id = $2", "2000-01-01T00:00:00+00:00", id);
  auto r = srv.put_json("/api/teams/" + id, {{"name", "Platform"}}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "name", "created_at", "updated_at"}));
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["name"], "Platform");
  EXPECT_EQ(j["created_at"], "2000-01-01T00:00:00+00:00");
  // Comparing as text works because the year comes first and has a fixed width.
  EXPECT_GT(j["updated_at"].get<std::string>(), "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(srv.get("/api/teams/" + id, token).json()["updated_at"], j["updated_at"]);

  r = srv.put_json("/api/teams/nope", {{"name", "x"}}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("team not found"));
}

TEST_F(Teams, Members) {
  const std::string id = create("Core")["id"];
  sql(srv, "UPDATE teams SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = $1", id);
  srv.make_user("zed");
  srv.make_user("Zoe");
  srv.make_user("adam");
  const std::string path = "/api/teams/" + id + "/members";
  // Joined as zed, adam, Zoe but expected as Zoe, adam, zed: byte order puts 'Z' (0x5A) before 'a'
  // (0x61), whereas ignoring case would put adam first.
  for (const char* name : {"zed", "adam", "Zoe"}) {
    auto r = srv.post_json(path, {{"user_id", srv.user_id(name)}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto r = srv.get("/api/teams/" + id, token);
  auto members = r.json()["members"];
  EXPECT_EQ(names_of(members, "username"), (std::vector<std::string>{"Zoe", "adam", "zed"}));
  for (const auto& m : members)
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"id", "username", "name", "surname", "email", "created_at"}));
  // Adding a member leaves the team's update time alone.
  EXPECT_EQ(r.json()["updated_at"], "2000-01-01T00:00:00+00:00");

  // Adding again changes nothing, the first join time included.
  const std::string zed = srv.user_id("zed");
  // The marker is no real time, so a repeated join that rewrote the row would replace it and the
  // count below would be 0.
  sql(srv, "UPDATE team_members SET created_at = 'first' WHERE user_id = $1", zed);
  r = srv.post_json(path, {{"user_id", zed}}, token);
  ASSERT_EQ(r.status, 200);
  // Equal even though the join time was just altered, so the created_at shown for a member is not
  // the join time.
  EXPECT_EQ(r.json()["members"], members);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM team_members WHERE user_id = $1 AND created_at = 'first'", zed), 1);

  // Removing a member, then a non-member, answers the remaining list.
  r = srv.del(path + "/" + zed, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names_of(r.json()["members"], "username"), (std::vector<std::string>{"Zoe", "adam"}));
  r = srv.del(path + "/" + zed, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(names_of(r.json()["members"], "username"), (std::vector<std::string>{"Zoe", "adam"}));
}

TEST_F(Teams, MemberRefusals) {
  const std::string id = create("Core")["id"];
  const std::string someone = srv.user_id("guest");
  struct Case {
    const char* what;
    std::string method, path;
    ojson body;
    int status;
    const char* error;
  };
  // The second row lacks both team and user and expects the team error, which fixes the order of
  // the two look-ups.
  const Case cases[] = {
      {"unknown user", "POST", "/api/teams/" + id + "/members", {{"user_id", "nobody"}}, 404, "user not found"},
      {"missing team and user", "POST", "/api/teams/nope/members", {{"user_id", "nobody"}}, 404, "team not found"},
      {"missing team", "POST", "/api/teams/nope/members", {{"user_id", someone}}, 404, "team not found"},
      {"remove from missing team", "DELETE", "/api/teams/nope/members/" + someone, nullptr, 404, "team not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The DELETE row's null body is never sent.
    auto r = c.method == "POST" ? srv.post_json(c.path, c.body, token) : srv.del(c.path, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json(), error_body(c.error));
  }
  EXPECT_EQ(srv.post_json("/api/teams/" + id + "/members", {{"user_id", 5}}, token).status, 422);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM team_members"), 0);
}

TEST_F(Teams, DeletingATeamTakesAwayTheAccessItsGrantsGave) {
  const std::string id = create("Core")["id"];
  srv.make_user("owner");
  srv.make_user("member");
  const std::string owner = srv.user_id("owner"), member = srv.user_id("member");
  std::string page = insert_page(srv, insert_folder(srv), owner);
  ASSERT_EQ(srv.post_json("/api/teams/" + id + "/members", {{"user_id", member}}, token).status, 200);
  std::string now = now_rfc3339();
  sql(srv,
      "INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) VALUES ($1, $2, 'write', "
      "$3, $3)",
      page, id, now);
  // Proves that the grant works through membership first; without this, "none" after the deletion
  // would show nothing.
  EXPECT_EQ(access_of(srv, page, member), "write");

  auto r = srv.del("/api/teams/" + id, token);
  ASSERT_EQ(r.status, 200);
  // Compares the raw text, so even added spaces would fail.
  EXPECT_EQ(r.body, R"({"deleted":true})");
  EXPECT_EQ(access_of(srv, page, member), "none");
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM team_members"), 0);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM page_team_access"), 0);

  // Deleting a team twice is an error, unlike removing a member twice.
  r = srv.del("/api/teams/" + id, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), error_body("team not found"));
}

}  // namespace
}  // namespace drelva::test
