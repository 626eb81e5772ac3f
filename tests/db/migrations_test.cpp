// Data written under an older schema survives the later migrations: the table rebuilds keep
// every row, put appended columns in the right place and keep the full-text index aligned.
#include <gtest/gtest.h>

#include <string>

#include <SQLiteCpp/Database.h>

#include "db/open.h"
#include "db/query.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

// Opens a raw connection with the pool's settings and runs migrations up to `version`.
std::unique_ptr<SQLite::Database> migrated_to(const std::filesystem::path& file, int64_t version) {
  // The caller owns this connection and must let it close before opening the file through the
  // pool. WAL mode stays with the file, while the foreign key setting lasts only as long as the
  // connection.
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->exec("PRAGMA foreign_keys = ON");
  db->exec("PRAGMA journal_mode = WAL");
  auto r = run_migrations_up_to(*db, version);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return db;
}

// The query must name its result column v. On failure the test is marked failed and a text comes
// back that no expectation uses, so the caller carries on without reading an empty result.
std::string text_of(SQLite::Database& db, const std::string& sql) {
  auto r = query_one<std::string>(db, sql, [](const Row& row) { return row.text("v"); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  return r ? *r : "<error>";
}

// Works like text_of; -1 can't be mistaken for a row count.
int64_t int_of(SQLite::Database& db, const std::string& sql) {
  auto r = query_one<int64_t>(db, sql, [](const Row& row) { return row.i64("v"); });
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  return r ? *r : -1;
}

// Looks at three separate things: the structure of the database file, rows whose foreign key
// points at nothing, and the full-text index. The insert into texts_fts is a command to the
// full-text module, adds no row, and fails when the index is inconsistent.
void expect_healthy(SQLite::Database& db) {
  EXPECT_EQ(text_of(db, "SELECT integrity_check AS v FROM pragma_integrity_check"), "ok");
  EXPECT_EQ(int_of(db, "SELECT count(*) AS v FROM pragma_foreign_key_check"), 0);
  auto fts = exec(db, "INSERT INTO texts_fts(texts_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(fts) << (fts ? "" : fts.error().message());
}

constexpr const char* kT = "2024-01-01T00:00:00+00:00";

// Fills a version 10 file by hand, closes it, and lets open_workspace_db run the remaining
// migrations over it. Everything after that reads through the pooled connection.
TEST(Migrations, RebuildsKeepRowsColumnsAndIndexFromVersionTen) {
  test::TempDir dir;
  auto file = dir.path() / "data.db";
  {
    auto db = migrated_to(file, 10);
    auto& d = *db;
    // Several inserts give no column list, so they fit the tables only as they stand at version
    // 10. Deleting w3 leaves a gap in the rowids of texts: w1 has 1 and w4 has 3. A rebuild that
    // renumbered w4 to 2 would break the join from the index, which goes by rowid.
    auto ok = exec_script(d, std::string(R"(
      INSERT INTO users (id, username, password_hash, created_at, name, surname, email)
        VALUES ('u1', 'alice', 'h', 'T', 'Alice', 'A', 'a@x'), ('u2', 'admin', 'h', 'T', NULL, NULL, NULL);
      INSERT INTO documents VALUES ('d1', 'Doc', 'body', 'u1', 'T', 'T');
      INSERT INTO folders VALUES ('f1', 'Root', NULL, 'T', 'T'), ('f2', 'Child', 'f1', 'T', 'T');
      INSERT INTO pages VALUES ('p1', 'f2', 'Page', 'u1', 'T', 'T'), ('p2', 'f1', 'Admin page', 'u2', 'T', 'T');
      INSERT INTO widgets (id, page_id, name, widget_type, order_index, column_span, row_span, column_offset,
                           created_at, updated_at, data, background_color)
        VALUES ('w1', 'p1', 'Notes', 'text', 0, 6, 3, 2, 'C1', 'U1', '{"k":1}', '#FADCE0'),
               ('w2', 'p1', 'Code', 'code', 1, 4, 2, NULL, 'C2', 'U2', NULL, NULL),
               ('w3', 'p2', 'Gone', 'text', 0, 4, 2, NULL, 'C3', 'U3', NULL, NULL),
               ('w4', 'p2', 'Later', 'text', 1, 4, 2, NULL, 'C4', 'U4', NULL, NULL);
      INSERT INTO texts (widget_id, content, created_at, updated_at, content_json)
        VALUES ('w1', 'marmalade sandwich', 'T', 'T', '{"doc":1}'),
               ('w3', 'transient words', 'T', 'T', NULL),
               ('w4', 'zeppelin harbour', 'T', 'T', NULL);
      DELETE FROM texts WHERE widget_id = 'w3';
      DELETE FROM widgets WHERE id = 'w3';
      INSERT INTO tags VALUES ('t1', 'urgent', 'T');
      INSERT INTO comments VALUES ('c1', 'w1', 'u1', 'nice', 'T', 'T');
      INSERT INTO widget_tags VALUES ('w1', 't1', 'T');
      INSERT INTO widget_ratings VALUES ('w1', 'u1', 4, 'T', 'T');
      INSERT INTO teams VALUES ('tm1', 'Team', 'T', 'T');
      INSERT INTO team_members VALUES ('tm1', 'u2', 'T');
      INSERT INTO page_user_access VALUES ('p1', 'u2', 'read', 'T', 'T');
      INSERT INTO page_team_access VALUES ('p1', 'tm1', 'write', 'T', 'T');
    )"));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  auto pool = open_workspace_db(file);
  ASSERT_TRUE(pool) << pool.error().message();
  auto conn = (*pool)->get();
  auto& d = conn->db();
  expect_healthy(d);

  // Expected rows after the seed's own deletes: four widgets less w3 make three, and three texts
  // less the one of w3 make two.
  const std::pair<const char*, int64_t> counts[] = {
      {"documents", 1}, {"folders", 2}, {"pages", 2}, {"widgets", 3}, {"texts", 2}, {"tags", 1},
      {"comments", 1}, {"widget_tags", 1}, {"widget_ratings", 1}, {"teams", 1}, {"team_members", 1},
      {"page_user_access", 1}, {"page_team_access", 1}};
  // The seeded "admin" without e-mail became the guest, so no second guest row was added.
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM users"), 2);
  EXPECT_EQ(text_of(d, "SELECT username AS v FROM users WHERE id = 'u2'"), "guest");
  // The seeded hash 'h' must be gone: the renamed account carries the guest marker in its place.
  EXPECT_EQ(text_of(d, "SELECT password_hash AS v FROM users WHERE id = 'u2'"), kGuestPasswordMarker);
  for (const auto& [table, n] : counts) {
    EXPECT_EQ(int_of(d, std::string("SELECT count(*) AS v FROM ") + table), n) << table;
  }
  // Columns appended before a rebuild land in their own places afterwards.
  EXPECT_EQ(text_of(d, "SELECT data || '|' || background_color || '|' || column_offset || '|' || read_only || '|' || "
                       "created_at || '|' || updated_at AS v FROM widgets WHERE id = 'w1'"),
            R"({"k":1}|#FADCE0|2|0|C1|U1)");
  EXPECT_EQ(text_of(d, "SELECT content_json AS v FROM texts WHERE widget_id = 'w1'"), R"({"doc":1})");
  // The full-text index still joins back to the right widget, and the deleted text is gone.
  EXPECT_EQ(text_of(d, "SELECT t.widget_id AS v FROM texts_fts JOIN texts t ON t.rowid = texts_fts.rowid "
                       "WHERE texts_fts MATCH 'zeppelin'"),
            "w4");
  EXPECT_EQ(text_of(d, "SELECT t.widget_id AS v FROM texts_fts JOIN texts t ON t.rowid = texts_fts.rowid "
                       "WHERE texts_fts MATCH 'marmalade'"),
            "w1");
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM texts_fts WHERE texts_fts MATCH 'transient'"), 0);
  // Deleting a widget after the rebuilds still cascades into its text and the index.
  ASSERT_TRUE(exec(d, "DELETE FROM widgets WHERE id = 'w4'"));
  // The word occurs only in the text of w4. Deleting the widget must remove that text through the
  // foreign key, and the text's removal must reach the index.
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM texts_fts WHERE texts_fts MATCH 'zeppelin'"), 0);
  expect_healthy(d);
}

TEST(Migrations, FreeChatSessionsBecomeByokAndMessagesSurvive) {
  test::TempDir dir;
  auto file = dir.path() / "data.db";
  {
    // Version 18 still accepts the mode 'free', so such a session can be stored before the later
    // migrations convert it.
    auto db = migrated_to(file, 18);
    auto ok = exec_script(*db, R"(
      INSERT INTO users (id, username, password_hash, created_at) VALUES ('u1', 'alice', 'h', 'T');
      INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 'T', 'T');
      INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ('p1', 'f1', 'P', 'u1', 'T', 'T');
      INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at)
        VALUES ('w1', 'p1', 'Chat', 'aichat', 'T', 'T'), ('w2', 'p1', 'Chat 2', 'aichat', 'T', 'T');
      INSERT INTO ai_chat_sessions VALUES ('s1', 'w1', 'free', 'openai', 'gpt', 'T', 'T'),
                                          ('s2', 'w2', 'local', NULL, 'llama', 'T', 'T');
      INSERT INTO ai_chat_messages VALUES ('m1', 's1', 'user', 'hi', 'T'), ('m2', 's1', 'assistant', 'hello', 'T'),
                                          ('m3', 's2', 'user', 'yo', 'T');
      INSERT INTO user_api_keys VALUES ('u1', 'openai', 'k', 'n', 'T', 'T');
    )");
    ASSERT_TRUE(ok) << ok.error().message();
  }
  auto pool = open_workspace_db(file);
  ASSERT_TRUE(pool) << pool.error().message();
  auto conn = (*pool)->get();
  auto& d = conn->db();
  expect_healthy(d);
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM ai_chat_sessions WHERE mode = 'free'"), 0);
  // Joining with a NULL gives NULL in SQL, so coalesce turns missing values into dashes. The
  // expected text says that s1 lost both its provider 'openai' and its model 'gpt' along with the
  // old mode.
  EXPECT_EQ(text_of(d, "SELECT mode || '|' || coalesce(provider, '-') || '|' || coalesce(model, '-') AS v "
                       "FROM ai_chat_sessions WHERE id = 's1'"),
            "byok|-|-");
  // The provider of s2 is NULL and is left out here, as it would make the whole joined value NULL.
  // A local session keeps its mode and model.
  EXPECT_EQ(text_of(d, "SELECT mode || '|' || model AS v FROM ai_chat_sessions WHERE id = 's2'"), "local|llama");
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM ai_chat_messages"), 3);
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM user_api_keys"), 1);
  // The rebuilt tables still cascade from widgets down to messages.
  ASSERT_TRUE(exec(d, "DELETE FROM widgets WHERE id = 'w1'"));
  // Widget w1 owns session s1 with messages m1 and m2, so of three messages only m3, under w2, is
  // left.
  EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM ai_chat_messages"), 1);
}

// The rename needs all three: the name 'admin', no e-mail, and no user already called 'guest'.
// Each later case breaks one of these conditions and must leave u2 as it was.
TEST(Migrations, SeededAdminBecomesGuestOnlyWithoutAnExistingGuest) {
  struct Case {
    const char* name;
    const char* seed;
    const char* admin_after;  // user name of 'u2' afterwards
  } cases[] = {
      {"renamed", "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u2', 'admin', 'h', 'T')",
       "guest"},
      {"guest exists",
       "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u2', 'admin', 'h', 'T'), "
       "('u3', 'guest', 'h', 'T')",
       "admin"},
      {"admin with e-mail",
       "INSERT INTO users (id, username, password_hash, created_at, email) VALUES ('u2', 'admin', 'h', 'T', 'a@x')",
       "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir.path() / "data.db";
    {
      // The file stops at version 24, before the step that renames the account, so the seed is in
      // place when opening the file applies it.
      auto db = migrated_to(file, 24);
      ASSERT_TRUE(exec_script(*db, c.seed));
      ASSERT_TRUE(exec_script(*db, R"(
        INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'F', 'T', 'T');
        INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, shared, sync_error)
          VALUES ('p1', 'f1', 'P', 'u2', 'T', 'T', 1, 'boom');
      )"));
    }
    auto pool = open_workspace_db(file);
    ASSERT_TRUE(pool) << pool.error().message();
    auto conn = (*pool)->get();
    auto& d = conn->db();
    EXPECT_EQ(text_of(d, "SELECT username AS v FROM users WHERE id = 'u2'"), c.admin_after);
    // Exactly one guest in every case, reached in three ways: u2 renamed, the seeded u3 kept, or a
    // new row added where the admin has an e-mail and no guest was seeded.
    EXPECT_EQ(int_of(d, "SELECT count(*) AS v FROM users WHERE username = 'guest'"), 1);
    // Page p1 was created by u2 and starts with shared at 1, so it must drop to 0 only in the case
    // where u2 turned into the guest.
    const bool became_guest = std::string(c.admin_after) == "guest";
    // Guest pages stop syncing; other pages keep their state.
    EXPECT_EQ(int_of(d, "SELECT shared AS v FROM pages WHERE id = 'p1'"), became_guest ? 0 : 1);
  }
}

}  // namespace
}  // namespace drelva::db
