/*
 * Checks a per-account switch that opens pages created by the guest account to a signed-in user,
 * and the count of those pages. Data is put straight into the server's database, the switch is set
 * through the route, and the result is read back both from the answer and from the access the user
 * then has to a page. The guest session itself is refused.
 */
#include <gtest/gtest.h>

#include "routes/accounts_fixture.h"

namespace drelva::test {
namespace {

class GuestContent : public ::testing::Test {
 protected:
  TestServer srv;
};

TEST_F(GuestContent, TheGuestSessionIsRefused) {
  const std::string guest = srv.guest_token();
  auto r = srv.get("/api/guest-content", guest);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), error_body("sign in first"));
  r = srv.put_json("/api/guest-content/show", {{"show", true}}, guest);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), error_body("sign in first"));
  // The refused PUT must not have written anything before it answered.
  EXPECT_EQ(count(srv, "SELECT COUNT(*) AS n FROM users WHERE show_guest_pages = 1"), 0);
  // No token at all is a 401; the guest's valid token gets the 400 above.
  EXPECT_EQ(srv.get("/api/guest-content").status, 401);
}

TEST_F(GuestContent, CountAndSwitch) {
  const std::string alice_token = srv.make_user("alice");
  const std::string bob_token = srv.make_user("bob");
  const std::string alice = srv.user_id("alice"), bob = srv.user_id("bob"), guest = srv.user_id("guest");
  const std::string folder = insert_folder(srv);
  const std::string guest_page = insert_page(srv, folder, guest);
  const std::string locked = insert_page(srv, insert_folder(srv), guest);
  // Read-only and public, yet still counted: with `guest_page` it makes the 2 below, while alice's
  // own page in the same folder stays out.
  sql(srv, "UPDATE pages SET read_only = 1, visibility = 'public' WHERE id = $1", locked);
  insert_page(srv, folder, alice);

  auto r = srv.get("/api/guest-content", alice_token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"pages":2,"show":false})");
  EXPECT_EQ(access_of(srv, guest_page, alice), "none");

  // The unknown field `other` is ignored, not refused.
  r = srv.put_json("/api/guest-content/show", {{"show", true}, {"other", 1}}, alice_token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"show":true})");
  EXPECT_EQ(srv.get("/api/guest-content", alice_token).body, R"({"pages":2,"show":true})");
  EXPECT_EQ(access_of(srv, guest_page, alice), "write");
  // Another account keeps its own switch.
  EXPECT_EQ(srv.get("/api/guest-content", bob_token).body, R"({"pages":2,"show":false})");
  EXPECT_EQ(access_of(srv, guest_page, bob), "none");

  r = srv.put_json("/api/guest-content/show", {{"show", false}}, alice_token);
  EXPECT_EQ(r.body, R"({"show":false})");
  EXPECT_EQ(access_of(srv, guest_page, alice), "none");

  // A missing field, a string and the number 1 are all refused: only a JSON boolean will do.
  for (const ojson& bad : {ojson::object(), ojson{{"show", "yes"}}, ojson{{"show", 1}}})
    EXPECT_EQ(srv.put_json("/api/guest-content/show", bad, alice_token).status, 422) << bad.dump();
}

TEST_F(GuestContent, NoGuestAccountCountsNoPages) {
  const std::string token = srv.make_user("alice");
  // With no guest row to match creators against, the route must still answer, with zero.
  sql(srv, "DELETE FROM users WHERE username = 'guest'");
  EXPECT_EQ(srv.get("/api/guest-content", token).body, R"({"pages":0,"show":false})");
}

}  // namespace
}  // namespace drelva::test
