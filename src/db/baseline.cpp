/*
 * Writes the baseline script from a migrated database and, on the other side, reads the embedded
 * one and runs it on a new database. The header line ties the two together: the writer puts the
 * last migration's number in it, and the parser takes it back out to decide whether the script may
 * be used.
 */
#include "db/baseline.h"

#include <charconv>

#include <fmt/format.h>

#include "db/query.h"

namespace drelva::db {

std::string_view embedded_baseline_text();  // generated from migrations/baseline/schema.sql

namespace {

constexpr std::string_view kHeader = "-- baseline: migrations 1 to ";

// Text without the header or a number after it keeps last_version 0, which apply_baseline takes as
// nothing to run. With "-- baseline: migrations 1 to 42" the number read is 42, parsing stopping
// at the line's end. `sql` is a view, so the text must outlive the result.
Baseline parse(std::string_view text) {
  Baseline b;
  b.sql = text;
  if (!text.starts_with(kHeader)) return b;
  std::string_view rest = text.substr(kHeader.size());
  std::int64_t version = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
  if (ec == std::errc() && end != rest.data()) b.last_version = version;
  return b;
}

// Doubles inner quotes, so a"b becomes "a""b".
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Objects a CREATE makes itself: SQLite's own tables and the shadow tables of virtual tables.
constexpr const char* kOwnObjects =
    "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> $1 "
    "AND name NOT IN (SELECT name FROM pragma_table_list WHERE type = 'shadow')";

}  // namespace

const Baseline& embedded_baseline() {
  static const Baseline baseline = parse(embedded_baseline_text());
  return baseline;
}

Result<std::string> baseline_script_of(SQLite::Database& migrated, std::int64_t last_version) {
  std::string out = fmt::format("{}{}\n", kHeader, last_version);
  // In the migrated file's order, so sqlite_schema comes out the same row for row (SQLite checks
  // neither a view's tables nor a trigger's statements when they are created).
  auto objects = TRY(query_all(
      migrated,
      fmt::format("SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND {} ORDER BY rowid",
                  kOwnObjects),
      [](const Row& r) { return std::tuple(r.text("type"), r.text("name"), r.text("sql")); }, "schema_migrations"));
  for (const auto& [type, name, sql] : objects) out += sql + ";\n";
  for (const auto& [type, name, sql] : objects) {
    if (type != "table" || sql.starts_with("CREATE VIRTUAL")) continue;
    auto columns = TRY(query_all(migrated, "SELECT name FROM pragma_table_info($1) ORDER BY cid",
                                 [](const Row& r) { return r.text("name"); }, name));
    std::string values;
    // For columns id and name this builds quote("id") || ',' || quote("name"), which yields a row
    // such as 1,'Home'. quote() turns NULL into the word NULL; a bare NULL would make the whole
    // concatenation NULL.
    for (const auto& column : columns) values += (values.empty() ? "quote(" : " || ',' || quote(") + quote_name(column) + ")";
    auto rows = TRY(query_all(migrated, fmt::format("SELECT {} AS v FROM {} ORDER BY rowid", values, quote_name(name)),
                              [](const Row& r) { return r.text("v"); }));
    for (const auto& row : rows) out += fmt::format("INSERT INTO {} VALUES({});\n", quote_name(name), row);
  }
  return out;
}

Result<std::int64_t> apply_baseline(SQLite::Database& db, std::string_view migrations_table,
                                    std::int64_t last_version) {
  const Baseline& baseline = embedded_baseline();
  // A script covering 42 migrations is not used when the runner stops at 30, as the file would
  // then be ahead of what was asked for.
  if (baseline.last_version == 0 || last_version < baseline.last_version) return 0;
  if (!TRY(is_new_database(db, migrations_table))) return 0;
  TRY(exec_script(db, baseline.sql));
  return baseline.last_version;
}

// The migrations table must exist already, since the first query reads it. Comparing tbl_name
// rather than name lets that table's own indexes pass.
Result<bool> is_new_database(SQLite::Database& db, std::string_view migrations_table) {
  if (TRY(exists(db, fmt::format("SELECT 1 FROM {}", migrations_table)))) return false;
  return !TRY(exists(db, "SELECT 1 FROM sqlite_schema WHERE tbl_name <> $1", migrations_table));
}

}  // namespace drelva::db
