/*
 * Checks the route table first as plain data, then against a running server. The data check pins
 * the totals, the first and last rows and the rule for which paths are public, so adding, moving
 * or opening a route means changing the numbers here too. The server check turns each row's path
 * pattern into a concrete path and sends requests without a token.
 */
#include "routes/mod.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace drelva {
namespace {

TEST(RouteTable, IsCompleteAsData) {
  auto rows = routes::route_table();
  ASSERT_EQ(rows.size(), 139u);
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> paths;
  int public_rows = 0;
  for (const auto& r : rows) {
    // `second` is false when the same method and path were already listed.
    EXPECT_TRUE(pairs.emplace(r.method, r.path).second) << r.method << " " << r.path;
    paths.insert(r.path);
    if (r.access == http::Access::Public) ++public_rows;
  }
  EXPECT_EQ(paths.size(), 104u);
  EXPECT_EQ(public_rows, 16);
  EXPECT_STREQ(rows.front().path, "/api/auth/login");
  EXPECT_STREQ(rows.back().path, "/api/mcp/clients/:id");
  for (const auto& r : rows) {
    std::string p = r.path;
    bool is_public = r.access == http::Access::Public;
    EXPECT_EQ(is_public, (p.starts_with("/api/auth/") && p != "/api/auth/logout" && p != "/api/auth/change-password" &&
                          p != "/api/auth/renew") ||
                             p == "/mcp")
        << r.method << " " << p;
  }
}

// Whatever handlers have landed: each registered path answers 405 with Allow for a method its
// rows do not list, and signed-in rows refuse a request without a token.
TEST(RouteTable, RegisteredRowsAnswer405AndRequireSignIn) {
  test::TestServer srv;
  // Grouped by path, since one path can have several rows, one for each method.
  std::map<std::string, std::set<std::string>> methods;
  for (const auto& r : routes::route_table())
    if (r.handler) methods[r.path].insert(r.method);
  for (const auto& [path, ms] : methods) {
    std::string concrete = path;
    // Puts `x1` in place of each `:name` segment: `/api/mcp/clients/:id` becomes
    // `/api/mcp/clients/x1`. The loop ends because `x1` has no colon.
    for (size_t pos; (pos = concrete.find(':')) != std::string::npos;) {
      size_t end = concrete.find('/', pos);
      concrete.replace(pos, end == std::string::npos ? std::string::npos : end - pos, "x1");
    }
    // Sent without a token, so the 405 must come before the sign-in check.
    auto r = srv.request("PATCH", concrete);
    if (ms.count("PATCH")) continue;
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_TRUE(r.header("allow")) << path;
  }
  for (const auto& r : routes::route_table()) {
    if (!r.handler || r.access != http::Access::SignedIn) continue;
    std::string concrete = r.path;
    for (size_t pos; (pos = concrete.find(':')) != std::string::npos;) {
      size_t end = concrete.find('/', pos);
      concrete.replace(pos, end == std::string::npos ? std::string::npos : end - pos, "x1");
    }
    // The body is broken JSON on purpose: a 401 here shows that sign-in is checked before the body
    // is parsed.
    auto res = srv.request(r.method, concrete, "{", {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 401) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace drelva
