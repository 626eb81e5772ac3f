#pragma once
// SQL fixtures shared by the account route tests: folders and pages are made through the
// database because their routes are tested elsewhere.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/tokens.h"
#include "db/query.h"
#include "domain/permissions.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva::test {

template <typename... A>
inline void sql(TestServer& srv, const std::string& statement, const A&... args) {
  auto conn = srv.pool().get();
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = db::exec(conn->db(), statement, args...);
  ASSERT_TRUE(r) << statement << ": " << r.error().message();
}

template <typename... A>
inline std::int64_t count(TestServer& srv, const std::string& statement, const A&... args) {
  auto conn = srv.pool().get();
  if (!conn) return -1;
  auto n = db::query_one(conn->db(), statement, [](const db::Row& r) { return r.i64("n"); }, args...);
  EXPECT_TRUE(n) << statement << ": " << (n ? "" : n.error().message());
  return n ? *n : -1;
}

inline std::string insert_folder(TestServer& srv) {
  std::string id = new_uuid(), now = now_rfc3339();
  sql(srv, "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, $2, $3, $4)", id, "Folder", now, now);
  return id;
}

inline std::string insert_page(TestServer& srv, const std::string& folder_id, const std::string& creator_id,
                               const std::string& name = "Page") {
  std::string id = new_uuid(), now = now_rfc3339();
  sql(srv,
      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6)",
      id, folder_id, name, creator_id, now, now);
  return id;
}

// "read", "write" or "none": what page_effective_access yields for the pair.
inline std::string access_of(TestServer& srv, const std::string& page_id, const std::string& user_id) {
  auto level = effective_page_access(srv.pool(), page_id, user_id);
  EXPECT_TRUE(level) << (level ? "" : level.error().message());
  if (!level || !*level) return "none";
  return access_level_text(**level);
}

// Seconds between now and the expiry of a token signed with the test secret.
inline std::int64_t lifetime(const std::string& token) {
  auto claims = verify_token(token, kTestTokenSecret);
  EXPECT_TRUE(claims) << token;
  return claims ? claims->exp - unix_now() : -1;
}

inline ojson error_body(const std::string& message) { return ojson{{"error", message}}; }

}  // namespace drelva::test
