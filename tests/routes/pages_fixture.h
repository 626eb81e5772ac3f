/*
 * Starts a server with four users and offers shortcuts that write folders, pages, widgets and
 * grants straight into its database, so a test reaches its starting state without the routes it is
 * about to check. The insert helpers go through sql, while count and text read values back for
 * comparison. Ids and tokens are separate strings: requests take the token, rows take the id.
 * Parent rows have to be inserted first, a folder before its pages and a page before its widgets
 * and grants.
 */
#pragma once
// Shared set-up of the folder and page route tests: a running server, a few users and SQL helpers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/query.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

namespace drelva::test {

class PagesFixture : public ::testing::Test {
 protected:
  TestServer srv;
  // `ann` creates the pages; `bob` and `carl` get grants per test; `dave` never has any.
  std::string ann, ann_id, bob, bob_id, carl, carl_id, dave, dave_id;

  void SetUp() override {
    ann = add_user("ann", ann_id);
    bob = add_user("bob", bob_id);
    carl = add_user("carl", carl_id);
    dave = add_user("dave", dave_id);
  }

  // A failed assertion leaves this helper, not the calling test: the failure is recorded and the
  // test runs on.
  template <typename... A>
  void sql(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto r = db::exec(conn->db(), statement, args...);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // The statement must name its result column n. Failure gives -1, which no COUNT can equal, so
  // the caller's comparison fails too.
  template <typename... A>
  std::int64_t count(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    if (!conn) return -1;
    auto r = db::query_one(conn->db(), statement, [](const db::Row& row) { return row.i64("n"); }, args...);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(-1);
  }

  // The statement must name its column v. A missing row and a NULL value both come back as
  // nullopt, so a test that needs to tell them apart has to check that the row exists.
  template <typename... A>
  std::optional<std::string> text(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    if (!conn) return std::nullopt;
    auto r = db::query_opt(conn->db(), statement, [](const db::Row& row) { return row.opt_text("v"); }, args...);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Three layers are unwrapped: whether the query worked, whether it found a row, and whether
    // the value is set.
    return r && *r ? **r : std::nullopt;
  }

  // Hands the new id back through the second parameter and returns a token. The row is inserted
  // directly and the token comes from the server, so no sign-in takes place.
  std::string add_user(const std::string& name, std::string& id) {
    id = new_uuid();
    sql("INSERT INTO users (id, username, password_hash, created_at) VALUES ($1, $2, 'x', $3)", id, name,
        now_rfc3339());
    return srv.token_for(id, name);
  }

  std::string add_folder(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    std::string id = new_uuid();
    sql("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)", id, name,
        parent, now_rfc3339());
    return id;
  }

  // Inserts the bare page without the first widget that the create route adds.
  std::string add_page(const std::string& folder, const std::string& name, const std::string& creator,
                       const std::string& visibility = "private") {
    std::string id = new_uuid();
    sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility) VALUES ($1, $2, "
        "$3, $4, $5, $5, $6)",
        id, folder, name, creator, now_rfc3339(), visibility);
    return id;
  }

  // user is an id, not a token.
  void grant(const std::string& page, const std::string& user, const std::string& level) {
    sql("INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $4)",
        page, user, level, now_rfc3339());
  }

  // Makes a new team for each call with this user as its one member, so the grant reaches nobody
  // else.
  void team_grant(const std::string& page, const std::string& user, const std::string& level) {
    std::string team = new_uuid();
    auto now = now_rfc3339();
    sql("INSERT INTO teams (id, name, created_at, updated_at) VALUES ($1, 'T', $2, $2)", team, now);
    sql("INSERT INTO team_members (team_id, user_id, created_at) VALUES ($1, $2, $3)", team, user, now);
    sql("INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $4)",
        page, team, level, now);
  }

  // A widget with a text row, a rating, a tag and a comment; returns its id.
  std::string add_text_widget(const std::string& page, const std::string& content, std::int64_t order) {
    std::string id = new_uuid();
    auto now = now_rfc3339();
    sql("INSERT INTO widgets (id, page_id, name, widget_type, order_index, created_at, updated_at) VALUES ($1, $2, "
        "'Notes', 'richtext', $3, $4, $4)",
        id, page, order, now);
    // yjs_state is given a value on purpose of comparison: the duplicate test can then see that a
    // copy doesn't carry it over.
    sql("INSERT INTO texts (widget_id, content, content_json, created_at, updated_at, yjs_state) VALUES ($1, $2, "
        "'{}', $3, $3, X'01')",
        id, content, now);
    return id;
  }

  // Returns the keys in the object's own order, so comparing them also checks field order.
  static std::vector<std::string> keys(const ojson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  }

  // Falls back to the raw body when there is no error field, so a failed comparison shows what was
  // really answered.
  static std::string error_of(const TestResponse& r) {
    auto j = r.json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }
};

}  // namespace drelva::test
