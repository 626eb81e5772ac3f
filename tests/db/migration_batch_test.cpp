// The migration runner (every pending step in one transaction, the runner's own settings) leaves
// the schema that applying each migration file in its own transaction leaves, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "db/migrations.h"
#include "db/open.h"
#include "db/query.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

using SchemaRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;

// Ordering by rowid makes the comparison cover the order in which objects were created, not just
// their SQL. The schema_migrations table is left out because the runner keeps it, and the file
// built step by step has none.
std::vector<SchemaRow> schema(SQLite::Database& db) {
  auto rows = query_all(db,
                        "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE tbl_name <> 'schema_migrations' "
                        "ORDER BY rowid",
                        [](const Row& r) {
    return SchemaRow{r.text("type"), r.text("name"), r.text("tbl_name"), r.opt_text("sql")};
  });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<SchemaRow>{};
}

TEST(MigrationBatch, TheRunnerGivesTheSchemaOfEachFileAppliedAlone) {
  test::TempDir dir;
  SQLite::Database all((dir.path() / "all.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  SQLite::Database steps((dir.path() / "steps.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  ASSERT_TRUE(exec_script(all, "PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(exec_script(steps, "PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(run_migrations(all));
  // Runs each script directly, bypassing the runner, with a commit after each, so every step sees
  // its predecessors' changes as committed.
  for (const auto& m : embedded_migrations()) {
    ASSERT_TRUE(exec_script(steps, "BEGIN"));
    ASSERT_TRUE(exec_script(steps, m.sql)) << m.version;
    ASSERT_TRUE(exec_script(steps, "COMMIT"));
  }
  auto a = schema(all);
  EXPECT_EQ(a, schema(steps));
  // Guards against an empty match: schema() returns no rows when its query fails, and two empty
  // lists would compare equal.
  EXPECT_GT(a.size(), 30u);
  auto versions = query_all(all, "SELECT version FROM schema_migrations ORDER BY version",
                            [](const Row& r) { return r.i64("version"); });
  ASSERT_TRUE(versions);
  // Every embedded migration must have its own record, however the runner reached the final
  // schema.
  EXPECT_EQ(versions->size(), embedded_migrations().size());
}

}  // namespace
}  // namespace drelva::db
