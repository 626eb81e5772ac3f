#include "db/derived.h"

#include <fmt/format.h>

#include "db/pool.h"
#include "db/query.h"

namespace drelva::db {

namespace {

// INSERT OR REPLACE: a rowid SQLite reuses after a delete the trigger did not see (REPLACE
// conflict handling fires no delete trigger) overwrites the stale row instead of failing the write.
std::string schema_script() {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS name_trigrams USING fts5(name, address, tokenize = 'trigram');\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_page_insert AFTER INSERT ON pages BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, new.name);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_page_update AFTER UPDATE OF name ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, new.name);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_page_delete AFTER DELETE ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_widget_insert AFTER INSERT ON widgets BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, new.name, "
      "{new_address});\n"
      "END;\n"
      // Saving a widget's data rewrites its row only when its name or address changed.
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_widget_update AFTER UPDATE OF name, widget_type, data ON widgets\n"
      "WHEN old.name IS NOT new.name OR old.rowid IS NOT new.rowid OR ({old_address}) IS NOT ({new_address}) BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, new.name, "
      "{new_address});\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_widget_delete AFTER DELETE ON widgets BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_tag_insert AFTER INSERT ON tags BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, new.name);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_tag_update AFTER UPDATE OF name ON tags BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {tag};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, new.name);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS name_trigrams_tag_delete AFTER DELETE ON tags BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {tag};\n"
      "END;\n"
      // The folder tree reads every page in name order (id breaks ties) with these columns.
      "CREATE INDEX IF NOT EXISTS derived_pages_by_name ON pages(name, id, folder_id, color, icon);\n"
      // The access view's creator branch, answered from the index alone.
      "CREATE INDEX IF NOT EXISTS derived_pages_by_creator ON pages(creator_id, id);\n"
      // The access view's public branch: the few public pages without a scan of all of them.
      "CREATE INDEX IF NOT EXISTS derived_pages_public ON pages(id) WHERE visibility = 'public';\n",
      fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow), fmt::arg("widget", kWidgetRow),
      fmt::arg("tag", kTagNameRow), fmt::arg("new_address", website_address_of("new")),
      fmt::arg("old_address", website_address_of("old")));
}

// The index table's rows against its sources, by count (cheap: no row is read).
std::string agrees_statement() {
  return "SELECT (SELECT count(*) FROM name_trigrams_content) = "
         "(SELECT count(*) FROM pages) + (SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags) AS agrees";
}

// The triggers that keep the index (schema_script). A rebuilt source table (a migration that
// copies it and drops the old one) loses its triggers and may give its rows new rowids, so one
// missing means the index cannot be trusted even where the counts agree.
constexpr int kTriggers = 9;
constexpr const char* kTriggerCount =
    "SELECT count(*) AS n FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'name\\_trigrams\\_%' ESCAPE '\\'";

std::string fill_statement() {
  return fmt::format(
      "INSERT INTO name_trigrams (rowid, name, address) "
      "SELECT rowid * {k} + {page}, name, NULL FROM pages "
      "UNION ALL SELECT w.rowid * {k} + {widget}, w.name, {address} FROM widgets w "
      "UNION ALL SELECT rowid * {k} + {tag}, name, NULL FROM tags",
      fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow), fmt::arg("widget", kWidgetRow),
      fmt::arg("tag", kTagNameRow), fmt::arg("address", website_address_of("w")));
}

Status refill(SQLite::Database& db) {
  TRY(exec_script(db, "DELETE FROM name_trigrams"));
  TRY(exec_script(db, fill_statement()));
  return {};
}

}  // namespace

std::string website_address_of(std::string_view row) {
  return fmt::format(
      "CASE WHEN {0}.widget_type = 'website' AND json_valid({0}.data) THEN CASE WHEN json_type({0}.data, '$.url') = "
      "'text' THEN json_extract({0}.data, '$.url') END END",
      row);
}

Status rebuild_name_trigrams(SQLite::Database& db) {
  auto tx = TRY(Tx::begin(db, true));
  TRY(refill(db));
  return tx.commit();
}

Status ensure_derived_schema(SQLite::Database& db) {
  static const std::string script = schema_script();
  static const std::string agrees = agrees_statement();
  // Committed without waiting for the disk: a crash can only lose the commit, and the next open
  // makes it again; the next FULL commit on the file makes it durable.
  TRY(exec_script(db, "PRAGMA synchronous = NORMAL"));
  struct Restore {
    SQLite::Database& db;
    ~Restore() { (void)exec_script(db, "PRAGMA synchronous = FULL"); }
  } restore{db};
  auto tx = TRY(Tx::begin(db, true));
  const bool had_table = TRY(exists(db, "SELECT 1 FROM sqlite_schema WHERE name = 'name_trigrams'"));
  const bool had_triggers = TRY(query_one(db, kTriggerCount, [](const Row& r) { return r.i64("n"); })) == kTriggers;
  TRY(exec_script(db, script));
  if (!had_table) {
    TRY(exec_script(db, fill_statement()));
  } else if (!had_triggers || !TRY(query_one(db, agrees, [](const Row& r) { return r.boolean("agrees"); }))) {
    TRY(refill(db));
  }
  return tx.commit();
}

}  // namespace drelva::db
