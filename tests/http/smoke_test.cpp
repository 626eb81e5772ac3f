/*
 * Starts a TestServer and checks that it has a port, answers an unknown route with an empty 404,
 * and can give a guest token and make a user whose id it then finds.
 */
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace drelva::test {
namespace {

TEST(TestServerSupport, StartsOnEphemeralPortAndAnswers) {
  TestServer srv;
  ASSERT_NE(srv.port(), 0);
  auto r = srv.get("/api/no-such-route");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  auto token = srv.guest_token();
  EXPECT_FALSE(token.empty());
  auto alice = srv.make_user("alice", "pw-123456");
  EXPECT_FALSE(alice.empty());
  EXPECT_FALSE(srv.user_id("alice").empty());
}

}  // namespace
}  // namespace drelva::test
