/*
 * Opens workspace files in temporary directories through open_workspace_db and checks what is in
 * them afterwards, or which error comes back. A fresh file is compared with the full lists of
 * tables, indexes, views and triggers. The other cases first prepare the file through a plain
 * SQLite connection or stream, close it, and then open it as a workspace. The query helpers report
 * a failure without ending the test and return a fallback value, so one broken query still lets
 * the later checks run.
 */
#include "db/open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <SQLiteCpp/Database.h>

#include "db/migrations.h"
#include "db/query.h"
#include "util/ids.h"

namespace drelva::db {
namespace {

namespace fs = std::filesystem;

// Owns a directory with a fresh UUID in its name, so tests running side by side don't share files.
// Declare it before any pool or connection on a file inside it: locals are destroyed in reverse
// order, so the database is closed before the directory is removed.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("drelva-db-" + new_uuid())) { fs::create_directories(path_); }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The SQL must name its result column `v`, since the row is read by that name.
std::string one_text(SQLite::Database& db, const std::string& sql) {
  auto r = query_one<std::string>(db, sql, [](const Row& row) { return row.text("v"); });
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : "";
}

// The fallback is -1, which no count can equal, so a failed query can't pass for an empty table.
int64_t one_int(SQLite::Database& db, const std::string& sql) {
  auto r = query_one<int64_t>(db, sql, [](const Row& row) { return row.i64("v"); });
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : -1;
}

void expect_healthy(SQLite::Database& db) {
  EXPECT_EQ(one_text(db, "SELECT integrity_check AS v FROM pragma_integrity_check"), "ok");
  EXPECT_EQ(one_int(db, "SELECT count(*) AS v FROM pragma_foreign_key_check"), 0);
  auto fts = exec(db, "INSERT INTO texts_fts(texts_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(fts) << (fts ? "" : fts.error().message());
}

std::set<std::string> names(SQLite::Database& db, const std::string& type) {
  // Leaves out SQLite's own objects, such as the automatic indexes behind PRIMARY KEY and UNIQUE
  // constraints.
  auto r = query_all<std::string>(
      db, "SELECT name FROM sqlite_master WHERE type = $1 AND name NOT LIKE 'sqlite_%'",
      [](const Row& row) { return row.text("name"); }, type);
  EXPECT_TRUE(r);
  return r ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{};
}

TEST(OpenWorkspaceDb, FreshDatabaseHasExactlyTheSchema) {
  TempDir dir;
  // Neither `nested` nor `ws` exists yet, so the open has to create the directories too.
  auto pool = open_workspace_db(dir.path() / "nested" / "ws" / "data.db");
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "nested" / "ws" / "data.db"));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  auto& db = conn->db();

  // Sets are compared whole, so an extra table fails the test just as a missing one does. A
  // migration that adds a table, index, view or trigger must extend these lists.
  std::set<std::string> tables = {
      "users", "documents", "folders", "pages", "widgets", "texts", "tags", "comments", "widget_tags",
      "widget_ratings", "teams", "team_members", "page_user_access", "page_team_access", "page_ratings",
      "page_tags", "page_comments", "user_api_keys", "ai_chat_sessions", "ai_chat_messages", "text_templates",
      "text_versions", "cloud_sessions", "mcp_tokens", "mcp_settings",
      // bookkeeping and the full-text index with its shadow tables
      kMigrationsTable, "texts_fts", "texts_fts_data", "texts_fts_idx", "texts_fts_docsize", "texts_fts_config"};
  EXPECT_EQ(names(db, "table"), tables);
  std::set<std::string> indexes = {
      "idx_users_email_unique", "idx_folders_parent_id", "idx_pages_folder_id", "idx_pages_creator_id",
      "idx_widgets_page_id", "idx_comments_widget_id", "idx_widget_tags_tag_id", "idx_team_members_user_id",
      "idx_page_user_access_user_id", "idx_page_team_access_team_id", "idx_page_tags_tag_id",
      "idx_page_comments_page_id", "idx_ai_chat_sessions_widget_id", "idx_ai_chat_messages_session_id",
      "idx_text_templates_user_id", "idx_text_versions_widget_id", "idx_mcp_tokens_user"};
  EXPECT_EQ(names(db, "index"), indexes);
  EXPECT_EQ(names(db, "view"), std::set<std::string>{"page_effective_access"});
  EXPECT_EQ(names(db, "trigger"), (std::set<std::string>{"texts_ai", "texts_ad", "texts_au"}));

  EXPECT_EQ(one_int(db, "SELECT count(*) AS v FROM " + std::string(kMigrationsTable) + " WHERE success"), 30);
  EXPECT_EQ(one_int(db, "SELECT count(*) AS v FROM users WHERE username = 'guest'"), 1);
  EXPECT_EQ(one_text(db, "SELECT password_hash AS v FROM users WHERE username = 'guest'"), kGuestPasswordMarker);
  EXPECT_EQ(one_text(db, "SELECT updated_at || '/' || enabled AS v FROM mcp_settings WHERE id = 1"),
            "1970-01-01T00:00:00Z/1");
  EXPECT_EQ(one_text(db, "SELECT journal_mode AS v FROM pragma_journal_mode"), "wal");
  // Unlike WAL mode, which is stored in the file, foreign key enforcement is set per connection
  // and is off by default in SQLite.
  EXPECT_EQ(one_int(db, "SELECT foreign_keys AS v FROM pragma_foreign_keys"), 1);
  expect_healthy(db);
}

TEST(OpenWorkspaceDb, ReopeningAppliesNothingAndKeepsOneGuest) {
  TempDir dir;
  auto file = dir.path() / "data.db";
  std::string installed;
  {
    auto pool = open_workspace_db(file);
    ASSERT_TRUE(pool) << pool.error().message();
    auto conn = (*pool)->get();
    // All the install times joined in one string: a step applied again under a new time, or an
    // added row, would change it.
    installed = one_text(conn->db(), "SELECT group_concat(installed_on, ',') AS v FROM schema_migrations");
  }
  auto again = open_workspace_db(file);
  ASSERT_TRUE(again) << again.error().message();
  auto conn = (*again)->get();
  EXPECT_EQ(one_text(conn->db(), "SELECT group_concat(installed_on, ',') AS v FROM schema_migrations"), installed);
  EXPECT_EQ(one_int(conn->db(), "SELECT count(*) AS v FROM users"), 1);
}

// Bookkeeping tampering stops opening with the runner's message inside the fixed prefix.
TEST(OpenWorkspaceDb, RefusesEditedUnknownOrUnfinishedMigrations) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* expected;
  } cases[] = {
      {"edited", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 5",
       "failed to run migrations: migration 5 was previously applied but has been modified"},
      {"unknown",
       "INSERT INTO schema_migrations VALUES (31, 'future', '2030-01-01T00:00:00+00:00', 1, X'00', 1)",
       "failed to run migrations: migration 31 was previously applied but is missing in the resolved migrations"},
      {"unfinished", "UPDATE schema_migrations SET success = 0 WHERE version = 30",
       "failed to run migrations: migration 30 was left unfinished; the database needs repair by hand before it "
       "can be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.path() / "data.db";
    // The returned pool is a temporary, gone at the end of this statement, so the file is migrated
    // and closed before it is tampered with.
    ASSERT_TRUE(open_workspace_db(file));
    {
      SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
      raw.exec(c.tamper);
    }
    auto r = open_workspace_db(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

TEST(OpenWorkspaceDb, NotADatabaseFailsToConnect) {
  TempDir dir;
  auto file = dir.path() / "data.db";
  {
    std::ofstream out(file);
    out << std::string(4096, 'x');
  }
  // 4096 bytes of 'x' lack the SQLite header. SQLite reads the header only when first needed, so
  // the error comes from using the file, not from creating the handle.
  auto r = open_workspace_db(file);
  ASSERT_FALSE(r);
  // rfind from position 0 matches only at the start; the rest of the message is left open.
  EXPECT_EQ(r.error().message().rfind("failed to connect to database: ", 0), 0u) << r.error().message();
}

TEST(OpenWorkspaceDb, FailingStepRollsBackAndKeepsEarlierSteps) {
  TempDir dir;
  auto file = dir.path() / "data.db";
  {
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A table in the way of migration 5 makes that step fail.
    raw.exec("CREATE TABLE teams (x INTEGER)");
  }
  auto r = open_workspace_db(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to run migrations: ", 0), 0u) << r.error().message();
  // Read through a plain connection, because open_workspace_db would run into the same `teams`
  // table again.
  SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(raw, "SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(st.executeStep());
  // Steps 1 to 4 stay recorded and the failed step 5 leaves no row, so the highest version is 4.
  EXPECT_EQ(st.getColumn(0).getInt64(), 4);
  SQLite::Statement members(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'team_members'");
  ASSERT_TRUE(members.executeStep());
  EXPECT_EQ(members.getColumn(0).getInt64(), 0);
}

TEST(EmbeddedMigrations, AreThirtyInOrderWithChecksums) {
  const auto& m = embedded_migrations();
  // Fatal on a mismatch, because m[29] below would read past the end of a shorter list.
  ASSERT_EQ(m.size(), 30u);
  for (size_t i = 0; i < m.size(); ++i) {
    // Versions run from 1 without gaps, so index 29 holds version 30. A SHA-384 digest is 48
    // bytes, which makes 96 hex digits.
    EXPECT_EQ(m[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(m[i].sha384_hex.size(), 96u);
  }
  EXPECT_EQ(m[0].description, "init");
  EXPECT_EQ(m[1].description, "users profile");
  EXPECT_EQ(m[29].description, "claude connector settings");
}

}  // namespace
}  // namespace drelva::db
