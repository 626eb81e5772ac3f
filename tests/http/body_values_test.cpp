// What a request body's values may take, through the real server: a body of nothing but tiny
// values is refused with 413 before the route runs; a body of the same size in a real shape is
// read and served.
#include <string>

#include <gtest/gtest.h>

#include "db/query.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

// `{"name": NAME, "notes": [ITEM,...]}` just under the body limit; the folder route ignores `notes`.
std::string folder_with_notes(const std::string& name, const std::string& item) {
  std::string body = R"({"name":")" + name + R"(","notes":[)";
  while (body.size() + item.size() + 3 < 2'000'000) body += item + ',';
  body += item + "]}";
  return body;
}

std::int64_t folders_named(TestServer& srv, const std::string& name) {
  auto conn = srv.pool().get();
  EXPECT_TRUE(conn.has_value());
  auto count = db::query_one(conn->db(), "SELECT COUNT(*) AS n FROM folders WHERE name = $1",
                             [](const db::Row& row) { return row.i64("n"); }, name);
  EXPECT_TRUE(count.has_value());
  return count.value_or(-1);
}

TEST(BodyValues, TinyValuesAreRefusedWith413AndARealShapeOfTheSameSizeIsServed) {
  TestServer srv;
  const std::string token = srv.guest_token();
  const Headers headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  auto refused = srv.request("POST", "/api/folders", folder_with_notes("Tiny", R"({"a":0})"), headers);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body,
            "Failed to read the request body: too many values: reading it would take more than 16 times its size in "
            "memory");
  EXPECT_EQ(folders_named(srv, "Tiny"), 0);

  auto served = srv.request(
      "POST", "/api/folders",
      folder_with_notes("Cards", R"({"id":"c1","title":"Fix login","column":"todo","order":3,"tags":["auth"]})"),
      headers);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(folders_named(srv, "Cards"), 1);
}

}  // namespace
}  // namespace drelva::test
