// The access view and the constraints of the final schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/open.h"
#include "db/query.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

// Opens a real workspace database in a temporary directory and keeps one pooled connection for the
// whole test. The seed is users a, b and c, folder f, page p created by a, and widget w on that
// page; the tests refer to these ids directly.
class SchemaTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the connection goes back, then this reference to
  // the pool is dropped, and only then does the directory holding the database file go.
  test::TempDir dir;
  std::shared_ptr<Pool> pool;
  // Optional because the connection exists only once SetUp has opened the pool; db() must not be
  // called before that.
  std::optional<Conn> conn;
  void SetUp() override {
    auto p = open_workspace_db(dir.path() / "data.db");
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    auto c = pool->get();
    ASSERT_TRUE(c);
    conn.emplace(std::move(*c));
    // Parents come before children: the page names folder f and user a, and the widget names page
    // p.
    ASSERT_TRUE(exec_script(db(), R"(
      INSERT INTO users (id, username, password_hash, created_at) VALUES
        ('a', 'alice', 'h', 'T'), ('b', 'bob', 'h', 'T'), ('c', 'carol', 'h', 'T');
      INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'F', 'T', 'T');
      INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ('p', 'f', 'P', 'a', 'T', 'T');
      INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) VALUES ('w', 'p', 'W', 'text', 'T', 'T');
    )"));
  }
  SQLite::Database& db() { return conn->db(); }
  Status run(const std::string& sql) { return exec_script(db(), sql); }

  // Sorted "source:level" rows of the view for one pair.
  std::vector<std::string> rows(const std::string& page, const std::string& user) {
    // The explicit ORDER BY lets callers compare whole vectors, for example {"team:write",
    // "user:read"}, without depending on the order in which the view yields its rows.
    auto r = query_all(db(),
                       "SELECT source || ':' || access_level AS v FROM page_effective_access "
                       "WHERE page_id = $1 AND user_id = $2 ORDER BY source, access_level",
                       [](const Row& row) { return row.text("v"); }, page, user);
    // EXPECT rather than ASSERT, because the fatal GoogleTest macros can only be used in functions
    // returning void. The next line therefore still has to cope with a failed query.
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  // The effective level as the permission check takes it: 'write' rows first, one row.
  std::string level(const std::string& page, const std::string& user) {
    // The CASE ranks 'write' as 0 and everything else as 1. Sorting by the text itself would put
    // 'read' first and let a weaker grant hide a stronger one.
    auto r = query_opt(db(),
                       "SELECT access_level FROM page_effective_access WHERE page_id = $1 AND user_id = $2 "
                       "ORDER BY CASE access_level WHEN 'write' THEN 0 ELSE 1 END LIMIT 1",
                       [](const Row& row) { return row.text("access_level"); }, page, user);
    EXPECT_TRUE(r);
    // The outer result holds an optional row, hence the double dereference. A pair without rows
    // gives "none", and so does a failed query, which the line above has already reported.
    return r && *r ? **r : "none";
  }
};

TEST_F(SchemaTest, EffectiveAccessCases) {
  using V = std::vector<std::string>;
  // Creating the page is enough for write access; no grant row was inserted for a.
  EXPECT_EQ(rows("p", "a"), V{"creator:write"});
  EXPECT_EQ(level("p", "b"), "none");

  ASSERT_TRUE(run("INSERT INTO page_user_access VALUES ('p', 'b', 'read', 'T', 'T')"));
  EXPECT_EQ(rows("p", "b"), V{"user:read"});
  EXPECT_EQ(level("p", "b"), "read");

  // A team grant of 'write' beats the direct 'read'; both rows are kept.
  ASSERT_TRUE(run(R"(
    INSERT INTO teams VALUES ('t', 'T', 'T', 'T');
    INSERT INTO team_members VALUES ('t', 'b', 'T');
    INSERT INTO page_team_access VALUES ('p', 't', 'write', 'T', 'T');
  )"));
  // The view reports one row per source and does not merge them, so level() has to choose the
  // stronger one.
  EXPECT_EQ(rows("p", "b"), (V{"team:write", "user:read"}));
  EXPECT_EQ(level("p", "b"), "write");
  EXPECT_EQ(level("p", "a"), "write");
  // c is not in team t, so the team's grant must not reach it.
  EXPECT_EQ(level("p", "c"), "none");

  // Public pages give every user read, including users created later.
  ASSERT_TRUE(run("UPDATE pages SET visibility = 'public' WHERE id = 'p'"));
  // d is inserted after the page became public and gets no grant of its own, so its read access
  // can only come from the page's visibility.
  ASSERT_TRUE(run("INSERT INTO users (id, username, password_hash, created_at) VALUES ('d', 'dave', 'h', 'T')"));
  EXPECT_EQ(rows("p", "d"), V{"public:read"});
  EXPECT_EQ(rows("p", "a"), (V{"creator:write", "public:read"}));
  EXPECT_EQ(level("p", "a"), "write");
}

TEST_F(SchemaTest, GuestPagesOpenToUsersWhoAskForThem) {
  // The fixture inserts no guest user; the opened database already has one. Its id is looked up by
  // name, and if the user were absent this INSERT ... SELECT would add no page. The flag is set
  // for c and for the guest itself, but not for b.
  ASSERT_TRUE(run(R"(
    INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at)
      SELECT 'gp', 'f', 'Guest page', id, 'T', 'T' FROM users WHERE username = 'guest';
    UPDATE users SET show_guest_pages = 1 WHERE id IN ('c') OR username = 'guest';
  )"));
  auto guest = query_one(db(), "SELECT id FROM users WHERE username = 'guest'",
                         [](const Row& r) { return r.text("id"); });
  ASSERT_TRUE(guest);
  // c asked for guest pages and gets write on this one, while b did not ask and gets nothing.
  EXPECT_EQ(rows("gp", "c"), std::vector<std::string>{"guest:write"});
  EXPECT_EQ(level("gp", "b"), "none");
  // The guest has only its creator row, never a 'guest' row for itself.
  EXPECT_EQ(rows("gp", *guest), std::vector<std::string>{"creator:write"});
}

TEST_F(SchemaTest, ConstraintsRefuseBadRows) {
  // The cases run in order on one database, so accepted rows stay for those that follow. The
  // listed kinds get ids such as ktext and kcode, which keeps them clear of each other and of w.
  // Clearing every e-mail is accepted because a UNIQUE column in SQLite may hold many NULLs, while
  // two equal addresses clash.
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  } cases[] = {
      {"unknown widget type",
       "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) VALUES ('x', 'p', 'X', 'chart', 'T', 'T')",
       false},
      {"every listed kind",
       "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) SELECT 'k' || value, 'p', 'K', "
       "value, 'T', 'T' FROM json_each('[\"text\",\"code\",\"diagram\",\"table\",\"map\",\"website\",\"richtext\","
       "\"drawio\",\"calendar\",\"aichat\",\"scrum\"]')",
       true},
      {"second chat session per widget",
       "INSERT INTO ai_chat_sessions (id, widget_id, created_at, updated_at) VALUES ('s1', 'w', 'T', 'T'), "
       "('s2', 'w', 'T', 'T')",
       false},
      {"chat mode defaults to byok and refuses free",
       "INSERT INTO ai_chat_sessions (id, widget_id, mode, created_at, updated_at) VALUES ('s3', 'w', 'free', 'T', 'T')",
       false},
      {"shared e-mail", "UPDATE users SET email = 'x@y' WHERE id IN ('a', 'b')", false},
      {"many without e-mail", "UPDATE users SET email = NULL", true},
      {"second mcp settings row", "INSERT INTO mcp_settings VALUES (2, 1, 'T')", false},
      {"widget rating 0", "INSERT INTO widget_ratings VALUES ('w', 'a', 0, 'T', 'T')", false},
      {"page rating 6", "INSERT INTO page_ratings VALUES ('p', 'a', 6, 'T', 'T')", false},
      {"page rating 5", "INSERT INTO page_ratings VALUES ('p', 'a', 5, 'T', 'T')", true},
      {"folder with pages", "DELETE FROM folders WHERE id = 'f'", false},
      {"creator of pages", "DELETE FROM users WHERE id = 'a'", false},
      {"gemini key", "INSERT INTO user_api_keys VALUES ('b', 'gemini', 'k', 'n', 'T', 'T')", true},
      {"unknown provider", "INSERT INTO user_api_keys VALUES ('b', 'mistral', 'k', 'n', 'T', 'T')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only acceptance or refusal is compared, not the error text. EXPECT lets the remaining cases
    // run after a mismatch.
    EXPECT_EQ(run(c.sql).has_value(), c.ok);
  }
  // Both sessions were in one INSERT, and SQLite undoes the whole statement when its second row
  // breaks the constraint. s1 is therefore absent too, and query_one reports that as an error.
  auto mode = query_one(db(), "SELECT mode FROM ai_chat_sessions WHERE id = 's1'", [](const Row& r) { return r.text("mode"); });
  EXPECT_FALSE(mode);  // the pair insert failed as a whole
}

TEST_F(SchemaTest, DeletingAWidgetOrUserCascadesAsDescribed) {
  // Hangs a dependent row of each kind on widget w, and ties b and c to rows that must react when
  // those users go.
  ASSERT_TRUE(run(R"(
    INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ('w', 'quartz lantern', 'T', 'T');
    INSERT INTO text_versions VALUES ('v', 'w', 'b', 'old', NULL, 'T', 'T');
    INSERT INTO tags VALUES ('tg', 'x', 'T');
    INSERT INTO widget_tags VALUES ('w', 'tg', 'T');
    INSERT INTO comments VALUES ('c', 'w', 'b', 'hi', 'T', 'T');
    INSERT INTO ai_chat_sessions (id, widget_id, created_at, updated_at) VALUES ('s', 'w', 'T', 'T');
    INSERT INTO ai_chat_messages VALUES ('m', 's', 'user', 'q', 'T');
    INSERT INTO cloud_sessions VALUES ('c', 'tok', 'T');
    UPDATE pages SET synced_by = 'c';
  )"));
  // Updating only yjs_state re-indexes the same content.
  ASSERT_TRUE(run("UPDATE texts SET yjs_state = X'0102' WHERE widget_id = 'w'"));
  // The word comes from content, which the update did not touch, so the search must still find it
  // exactly once.
  auto hits = query_one(db(), "SELECT count(*) AS n FROM texts_fts WHERE texts_fts MATCH 'lantern'",
                        [](const Row& r) { return r.i64("n"); });
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, 1);
  // The comment written by b is removed before b is, so this step does not cover deleting a user
  // who still has comments.
  ASSERT_TRUE(run("DELETE FROM comments; DELETE FROM users WHERE id IN ('b', 'c')"));
  // With b and c gone, author_id and synced_by must read as NULL, and the cloud session stored
  // under c must have disappeared.
  auto after = query_one(db(),
                         "SELECT (SELECT author_id FROM text_versions) IS NULL AS a, "
                         "(SELECT synced_by FROM pages) IS NULL AS s, (SELECT count(*) FROM cloud_sessions) AS cs",
                         [](const Row& r) { return std::tuple(r.boolean("a"), r.boolean("s"), r.i64("cs")); });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::tuple(true, true, int64_t{0}));
  ASSERT_TRUE(run("DELETE FROM widgets WHERE id = 'w'"));
  // Counts cannot be negative, so a sum of 0 proves that each table is empty and the search index
  // no longer finds the text. Messages hang on the session rather than on the widget, so they test
  // a second level of cascade. The tag itself is not counted, only its link to the widget.
  auto left = query_one(db(),
                        "SELECT (SELECT count(*) FROM texts) + (SELECT count(*) FROM text_versions) + "
                        "(SELECT count(*) FROM widget_tags) + (SELECT count(*) FROM ai_chat_sessions) + "
                        "(SELECT count(*) FROM ai_chat_messages) + "
                        "(SELECT count(*) FROM texts_fts WHERE texts_fts MATCH 'lantern') AS n",
                        [](const Row& r) { return r.i64("n"); });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

}  // namespace
}  // namespace drelva::db
