#pragma once
// Shared set-up of the widget route tests: a running server, four users and SQL helpers for the
// folders, pages and grants those routes expect to find.
#include <gtest/gtest.h>

#include <string>

#include "db/query.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva::test {

class WidgetFixture : public ::testing::Test {
 protected:
  TestServer srv;
  std::string folder_id;
  // Tokens and ids: `owner` creates the pages, `writer` and `reader` hold grants, `stranger` none.
  std::string owner, owner_id, writer, writer_id, reader, reader_id, stranger, stranger_id;

  void SetUp() override {
    folder_id = new_uuid();
    sql("INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, 'F', $2, $2)", folder_id, now_rfc3339());
    owner = add_user("owner", owner_id);
    writer = add_user("writer", writer_id);
    reader = add_user("reader", reader_id);
    stranger = add_user("stranger", stranger_id);
  }

  template <typename... A>
  void sql(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto r = db::exec(conn->db(), statement, args...);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Count of rows a statement returns as its single integer column.
  template <typename... A>
  std::int64_t count(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    if (!conn) return -1;
    auto r = db::query_one(
        conn->db(), statement, [](const db::Row& row) { return row.i64("n"); }, args...);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(-1);
  }

  std::string add_user(const std::string& name, std::string& id) {
    id = new_uuid();
    sql("INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, 'x', $3)", id, name,
        now_rfc3339());
    return srv.token_for(id, name);
  }

  // A page of `owner` with the writer and reader granted their levels.
  std::string add_page(const std::string& name = "P") {
    std::string id = new_uuid();
    auto now = now_rfc3339();
    sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
        id, folder_id, name, owner_id, now);
    grant(id, writer_id, "write");
    grant(id, reader_id, "read");
    return id;
  }

  void grant(const std::string& page, const std::string& user, const std::string& level) {
    auto now = now_rfc3339();
    sql("INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $4) ON CONFLICT(page_id, user_id) DO UPDATE SET access_level = excluded.access_level",
        page, user, level, now);
  }

  // Creates a widget through the API and returns its id.
  std::string add_widget(const std::string& page, const std::string& kind, ojson extra = ojson::object()) {
    ojson body = {{"name", kind + " widget"}, {"widget_type", kind}};
    body.update(extra);
    auto r = srv.post_json("/api/pages/" + page + "/widgets", body, owner);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  }
};

}  // namespace drelva::test
