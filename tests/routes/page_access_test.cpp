/*
 * Drives the access routes of one page through a running server and judges each change three ways:
 * by the JSON summary that comes back, by the effective level access_of reports, and by the rows
 * left in the two grant tables. Set-up makes a page owned by one user plus a team with a single
 * member, so direct and team grants can be told apart. The later tests cover who may call the
 * routes, the order in which bad requests are refused, and how grants vanish with their page or
 * grantee. Row counts carry no page filter, so the tests rely on the grant tables starting empty.
 */
#include <gtest/gtest.h>

#include "routes/accounts_fixture.h"

namespace drelva::test {
namespace {

// bob and carol start without grants: bob is the direct grantee and, in one test, the caller who
// isn't the creator, while carol stands for team membership. Only owner and bob send requests, so
// carol's token isn't kept.
class PageAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_token = srv.make_user("owner");
    bob_token = srv.make_user("bob");
    srv.make_user("carol");
    owner = srv.user_id("owner");
    bob = srv.user_id("bob");
    carol = srv.user_id("carol");
    // The page is inserted with owner as its creator, which is what the routes test callers
    // against.
    page = insert_page(srv, insert_folder(srv), owner);
    team = new_uuid();
    std::string now = now_rfc3339();
    sql(srv, "INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, 'Core', $2, $2)", team, now);
    // carol is the one member of the team. bob stays outside it, so a team grant that reached him
    // would show at once.
    sql(srv, "INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3)", team, carol, now);
    base = "/api/pages/" + page + "/access";
  }
  // Adds the rows of both grant tables over all pages, so a stray write to either table or to
  // another page changes the sum.
  std::int64_t grants() {
    return count(srv, "SELECT (SELECT COUNT(*) FROM page_user_access) + (SELECT COUNT(*) FROM page_team_access) AS n");
  }
  TestServer srv;
  std::string owner_token, bob_token, owner, bob, carol, page, team, base;
};

TEST_F(PageAccess, SummaryOfAPageWithoutGrants) {
  auto r = srv.get(base, owner_token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  std::vector<std::string> keys;
  // The keys are compared in order, so the field order of the summary is part of the contract.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"creator", "user_grants", "team_grants"}));
  // The creator object must equal what the user route answers. A field added to one of the two
  // alone breaks this line.
  EXPECT_EQ(j["creator"], srv.get("/api/users/" + owner, owner_token).json());
  EXPECT_EQ(j["user_grants"], ojson::array());
  EXPECT_EQ(j["team_grants"], ojson::array());
}

TEST_F(PageAccess, UserGrantsChangeEffectiveAccess) {
  EXPECT_EQ(access_of(srv, page, bob), "none");
  auto r = srv.put_json(base + "/users/" + bob, {{"access_level", "read"}}, owner_token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto grant = r.json()["user_grants"];
  // The assertion stops the test on an empty or doubled list, before grant[0] is read.
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].begin().key(), "user");
  EXPECT_EQ(grant[0]["user"]["id"], bob);
  EXPECT_FALSE(grant[0]["user"].contains("password_hash"));
  EXPECT_EQ(grant[0]["access_level"], "read");
  EXPECT_EQ(access_of(srv, page, bob), "read");
  EXPECT_EQ(access_of(srv, page, carol), "none");

  // A second grant changes level and update time, never the first grant time.
  const std::string old = "2000-01-01T00:00:00+00:00";
  // Both times are moved far back so that the next PUT must leave a visibly later updated_at; two
  // grants made in quick succession could otherwise carry the same time.
  sql(srv, "UPDATE page_user_access SET created_at = $1, updated_at = $1", old);
  r = srv.put_json(base + "/users/" + bob, {{"access_level", "write"}}, owner_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user_grants"][0]["access_level"], "write");
  EXPECT_EQ(access_of(srv, page, bob), "write");
  // One match shows the row was updated in place: a delete followed by an insert would give a new
  // created_at and count 0. The times are compared as text, where a current date sorts after one
  // that begins with 2000.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM page_user_access WHERE created_at = $1 AND updated_at > $1", old), 1);
  // Going back down from write to read shows that a new level replaces the old one instead of the
  // higher one being kept.
  r = srv.put_json(base + "/users/" + bob, {{"access_level", "read"}}, owner_token);
  EXPECT_EQ(access_of(srv, page, bob), "read");

  r = srv.del(base + "/users/" + bob, owner_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user_grants"], ojson::array());
  EXPECT_EQ(access_of(srv, page, bob), "none");
  // Revoking what isn't there answers the unchanged summary.
  r = srv.del(base + "/users/" + bob, owner_token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), srv.get(base, owner_token).json());
}

TEST_F(PageAccess, TeamGrantsReachMembers) {
  auto r = srv.put_json(base + "/teams/" + team, {{"access_level", "write"}}, owner_token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto tg = r.json()["team_grants"];
  ASSERT_EQ(tg.size(), 1u);
  EXPECT_EQ(tg[0].begin().key(), "team");
  EXPECT_EQ(tg[0]["team"]["id"], team);
  EXPECT_EQ(tg[0]["team"]["name"], "Core");
  EXPECT_EQ(tg[0]["access_level"], "write");
  EXPECT_EQ(access_of(srv, page, carol), "write");
  // bob isn't a member, so the team's grant must leave him at none.
  EXPECT_EQ(access_of(srv, page, bob), "none");

  // A direct read grant beside the team's write: listed once, and write wins.
  r = srv.put_json(base + "/users/" + carol, {{"access_level", "read"}}, owner_token);
  EXPECT_EQ(r.json()["user_grants"].size(), 1u);
  EXPECT_EQ(r.json()["team_grants"].size(), 1u);
  EXPECT_EQ(access_of(srv, page, carol), "write");

  r = srv.put_json(base + "/teams/" + team, {{"access_level", "read"}}, owner_token);
  // Both of carol's grants now say read. Had the team's earlier write been kept anywhere, she
  // would still get write here.
  EXPECT_EQ(access_of(srv, page, carol), "read");
  r = srv.del(base + "/teams/" + team, owner_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["team_grants"], ojson::array());
  // Her direct grant outlives the team's, so it has to go too before her level can fall to none.
  srv.del(base + "/users/" + carol, owner_token);
  EXPECT_EQ(access_of(srv, page, carol), "none");
}

TEST_F(PageAccess, GrantsAreListedByNameBytewise) {
  srv.make_user("Zoe");
  srv.make_user("adam");
  // Granted in an order that is neither the expected one nor its reverse. 'Z' is byte 0x5A and 'a'
  // is 0x61, so Zoe comes before adam; ignoring case would put Zoe last.
  for (const char* name : {"adam", "Zoe", "bob"})
    ASSERT_EQ(srv.put_json(base + "/users/" + srv.user_id(name), {{"access_level", "read"}}, owner_token).status, 200);
  // The creator may grant to themselves; it is listed and changes nothing.
  auto r = srv.put_json(base + "/users/" + owner, {{"access_level", "read"}}, owner_token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto summary = r.json();
  std::vector<std::string> names;
  for (const auto& g : summary["user_grants"]) names.push_back(g["user"]["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zoe", "adam", "bob", "owner"}));
  // The creator keeps write although the listed grant says read.
  EXPECT_EQ(access_of(srv, page, owner), "write");
}

TEST_F(PageAccess, OnlyTheCreatorMayCallAnyRoute) {
  // bob can write the page through a grant, yet is not its creator.
  ASSERT_EQ(srv.put_json(base + "/users/" + bob, {{"access_level", "write"}}, owner_token).status, 200);
  // One row exists here, bob's own. A refused PUT that still wrote would raise the sum; a refused
  // DELETE of his grant would also show in his level at the end.
  const auto before = grants();
  struct Call {
    std::string method, path;
  };
  const Call calls[] = {{"GET", base},
                        {"PUT", base + "/users/" + carol},
                        {"DELETE", base + "/users/" + bob},
                        {"PUT", base + "/teams/" + team},
                        {"DELETE", base + "/teams/" + team}};
  for (const auto& c : calls) {
    // The loop's checks share their source lines, so the trace names the call that failed.
    SCOPED_TRACE(c.method + " " + c.path);
    TestResponse r;
    if (c.method == "GET") r = srv.get(c.path, bob_token);
    else if (c.method == "DELETE") r = srv.del(c.path, bob_token);
    // A bad level still gets the 403: the creator test comes first.
    else r = srv.put_json(c.path, {{"access_level", "admin"}}, bob_token);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.json(), error_body("only the page's creator can do this"));
  }
  EXPECT_EQ(grants(), before);
  EXPECT_EQ(access_of(srv, page, bob), "write");
}

TEST_F(PageAccess, Refusals) {
  struct Case {
    const char* what;
    std::string path;
    ojson body;
    // Points at a fixture token, which SetUp has filled before the table is built.
    const std::string* token;
    int status;
    const char* error;  // nullptr: the framework's text
  };
  const std::string missing = "/api/pages/no-page/access";
  // The rows fix the order of the checks. A body without a usable access_level gets 422 even when
  // the caller isn't the creator or the page is missing, so its shape is tested before either;
  // level names must match exactly, case and blanks included.
  const Case cases[] = {
      {"capitalised level", base + "/users/" + bob, {{"access_level", "Read"}}, &owner_token, 400,
       "access_level must be 'read' or 'write'"},
      {"level in capitals", base + "/teams/" + team, {{"access_level", "WRITE"}}, &owner_token, 400,
       "access_level must be 'read' or 'write'"},
      {"trailing blank", base + "/users/" + bob, {{"access_level", "read "}}, &owner_token, 400,
       "access_level must be 'read' or 'write'"},
      {"empty level", base + "/users/" + bob, {{"access_level", ""}}, &owner_token, 400,
       "access_level must be 'read' or 'write'"},
      {"missing page", missing + "/users/" + bob, {{"access_level", "read"}}, &owner_token, 404, "page not found"},
      {"no level, not the creator", base + "/users/" + bob, ojson::object(), &bob_token, 422, nullptr},
      {"no level, missing page", missing + "/users/" + bob, {{"level", "read"}}, &owner_token, 422, nullptr},
      {"level of the wrong type", base + "/teams/" + team, {{"access_level", 1}}, &owner_token, 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = srv.put_json(c.path, c.body, *c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.json(), error_body(c.error));
    }
  }
  EXPECT_EQ(srv.get(missing, owner_token).status, 404);
  EXPECT_EQ(srv.del(missing + "/teams/" + team, owner_token).json(), error_body("page not found"));
  EXPECT_EQ(srv.get(base).status, 401);
  // None of the refusals above may leave a grant behind.
  EXPECT_EQ(grants(), 0);
}

TEST_F(PageAccess, UnknownGranteeIsRefusedByTheDatabase) {
  for (const std::string& path : {base + "/users/nobody", base + "/teams/no-team"}) {
    auto r = srv.put_json(path, {{"access_level", "read"}}, owner_token);
    EXPECT_EQ(r.status, 500) << r.body;
    // The refusal comes from the foreign key and its message reaches the answer, so a fragment is
    // matched and not a whole error text.
    EXPECT_NE(r.json()["error"].get<std::string>().find("FOREIGN KEY"), std::string::npos) << r.body;
  }
  EXPECT_EQ(grants(), 0);
}

TEST_F(PageAccess, DeletingThePageOrTheGranteeRemovesGrants) {
  srv.put_json(base + "/users/" + bob, {{"access_level", "read"}}, owner_token);
  srv.put_json(base + "/teams/" + team, {{"access_level", "read"}}, owner_token);
  // Two rows must exist first, or the zero counts below would prove nothing.
  ASSERT_EQ(grants(), 2);
  ASSERT_EQ(srv.del("/api/users/" + bob, owner_token).status, 200);
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM page_user_access"), 0);
  // The page is deleted by SQL and not by a route, so the remaining team grant can go only through
  // the database's own rules.
  sql(srv, "DELETE FROM pages WHERE id = $1", page);
  EXPECT_EQ(grants(), 0);
}

}  // namespace
}  // namespace drelva::test
