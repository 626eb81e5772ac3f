#pragma once
// A new workspace file is made from one script, the schema and rows that the migrations leave,
// instead of replaying every migration (six of them rebuild the widgets table). The script is
// generated from a migrated file and committed (migrations/baseline/schema.sql); its first line
// says the last migration it covers. A file made from it gets the records of those migrations
// as applied, with their checksums, so later opens see the same chain as a migrated file and
// newer migrations apply on top. Files that already hold anything keep the migration chain.
//
// Regenerate after adding a migration (the baseline test fails until then):
//   scripts/regenerate-baseline [build-dir]
#include <cstdint>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/error.h"

namespace drelva::db {

struct Baseline {
  std::int64_t last_version = 0;  // migrations 1..last_version; 0 when the script is unusable
  std::string_view sql;
};

// The embedded script.
const Baseline& embedded_baseline();

// The script for a file migrated up to `last_version`: a header line, then every table, index,
// view and trigger as sqlite_schema holds it, in its order (shadow tables of virtual tables are
// made by their table), then the rows the migrations inserted. The migration records are not part of it.
Result<std::string> baseline_script_of(SQLite::Database& migrated, std::int64_t last_version);

// Inside the migration runner's transaction: on a new database (below) runs the embedded script
// and answers the last version it covers, whose steps the runner then records without running
// them; otherwise, or when the runner stops earlier than the script, does nothing and answers 0.
Result<std::int64_t> apply_baseline(SQLite::Database& db, std::string_view migrations_table,
                                    std::int64_t last_version);

// True when `db` holds nothing but an empty migration table: the baseline may make it.
Result<bool> is_new_database(SQLite::Database& db, std::string_view migrations_table);

}  // namespace drelva::db
