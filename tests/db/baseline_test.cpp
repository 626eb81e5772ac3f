// A new file made from the baseline script against one taken through the migration chain: the
// same sqlite_schema row for row, the same rows, the same migration records. The committed script
// must be the one the current migrations give, so adding a migration without regenerating it
// (scripts/regenerate-baseline) fails here.
#include "db/baseline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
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
using Record = std::tuple<std::int64_t, std::string, bool, Blob>;

std::vector<SchemaRow> schema(SQLite::Database& db) {
  auto rows = query_all(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid", [](const Row& r) {
    return SchemaRow{r.text("type"), r.text("name"), r.text("tbl_name"), r.opt_text("sql")};
  });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows.value_or(std::vector<SchemaRow>{});
}

std::vector<Record> records(SQLite::Database& db) {
  auto rows = query_all(db, "SELECT version, description, success, checksum FROM schema_migrations ORDER BY version",
                        [](const Row& r) {
                          return Record{r.i64("version"), r.text("description"), r.boolean("success"),
                                        r.blob("checksum")};
                        });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows.value_or(std::vector<Record>{});
}

TEST(Baseline, NewFileEqualsTheMigrationChainAndTheScriptIsCurrent) {
  test::TempDir dir;
  const std::int64_t last = embedded_migrations().back().version;
  // Stopping short of the last step keeps the baseline out; the rest then runs on a file that is
  // no longer new, so this one goes through every migration.
  SQLite::Database chain((dir.path() / "chain.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  ASSERT_TRUE(exec_script(chain, "PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(run_migrations_up_to(chain, last - 1));
  ASSERT_TRUE(run_migrations(chain));
  auto script = baseline_script_of(chain, last);
  ASSERT_TRUE(script) << script.error().message();

  if (const char* target = std::getenv("DRELVA_WRITE_BASELINE")) {
    std::ofstream(target, std::ios::binary) << *script;
    GTEST_SKIP() << "wrote " << target;
  }
  EXPECT_EQ(embedded_baseline().last_version, last) << "regenerate the baseline: scripts/regenerate-baseline";
  EXPECT_EQ(embedded_baseline().sql, *script) << "regenerate the baseline: scripts/regenerate-baseline";

  SQLite::Database fresh((dir.path() / "fresh.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  ASSERT_TRUE(exec_script(fresh, "PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(run_migrations(fresh));
  EXPECT_EQ(schema(fresh), schema(chain));
  EXPECT_EQ(records(fresh), records(chain));
  ASSERT_EQ(records(fresh).size(), embedded_migrations().size());
  auto again = baseline_script_of(fresh, last);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *script);  // the rows the migrations insert, too
}

// Only a file that holds nothing but the empty migration table is made from the script; one
// with anything in it (an old file half-way through the chain included) keeps the chain.
TEST(Baseline, OnlyAnEmptyFileIsMadeFromTheScript) {
  test::TempDir dir;
  const std::int64_t last = embedded_migrations().back().version;
  struct Case {
    const char* what;
    std::int64_t migrated_to;  // run_migrations_up_to before asking
    const char* extra;
    bool made;
  };
  for (const Case& c : {Case{"empty", 0, "", true}, Case{"another table", 0, "CREATE TABLE unrelated (x)", false},
                        Case{"half-way", 12, "", false}}) {
    SQLite::Database db((dir.path() / (std::string(c.what) + ".db")).string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ASSERT_TRUE(exec_script(db, c.extra));
    ASSERT_TRUE(run_migrations_up_to(db, c.migrated_to));
    ASSERT_TRUE(exec_script(db, "BEGIN"));
    auto covered = apply_baseline(db, kMigrationsTable, last);
    ASSERT_TRUE(covered) << covered.error().message();
    EXPECT_EQ(*covered, c.made ? last : 0) << c.what;
    EXPECT_EQ(*exists(db, "SELECT 1 FROM sqlite_schema WHERE name = 'mcp_settings'"), c.made) << c.what;
    ASSERT_TRUE(exec_script(db, "ROLLBACK"));
  }
}

}  // namespace
}  // namespace drelva::db
