#include "db/derived.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "db/pool.h"
#include "db/query.h"
#include "util/utf8.h"

namespace drelva::db {

namespace {

// What FTS5 keeps behind the index table.
constexpr std::array<const char*, 5> kShadowTables = {"name_trigrams_data", "name_trigrams_idx",
                                                      "name_trigrams_content", "name_trigrams_docsize",
                                                      "name_trigrams_config"};

struct Statement {
  std::string name;  // the object it creates
  std::string sql;   // as sqlite_schema keeps it
};

// The index table and its triggers, each as SQLite stores its text, so the check compares them
// as they are. INSERT OR REPLACE: a rowid SQLite reuses after a delete the trigger did not see
// (REPLACE conflict handling fires no delete trigger) overwrites the stale row instead of
// failing the write.
std::vector<Statement> index_statements() {
  auto format = [](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow),
                       fmt::arg("widget", kWidgetRow), fmt::arg("tag", kTagNameRow),
                       fmt::arg("new_address", website_address_of("new")),
                       fmt::arg("old_address", website_address_of("old")));
  };
  std::vector<Statement> out;
  auto add = [&](std::string name, std::string_view text) { out.push_back({std::move(name), format(text)}); };
  add("name_trigrams", "CREATE VIRTUAL TABLE name_trigrams USING fts5(name, address, tokenize = 'trigram')");
  add("name_trigrams_page_insert",
      "CREATE TRIGGER name_trigrams_page_insert AFTER INSERT ON pages BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, new.name);\n"
      "END");
  add("name_trigrams_page_update",
      "CREATE TRIGGER name_trigrams_page_update AFTER UPDATE OF name ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, new.name);\n"
      "END");
  add("name_trigrams_page_delete",
      "CREATE TRIGGER name_trigrams_page_delete AFTER DELETE ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "END");
  add("name_trigrams_widget_insert",
      "CREATE TRIGGER name_trigrams_widget_insert AFTER INSERT ON widgets BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, new.name, "
      "{new_address});\n"
      "END");
  // Saving a widget's data rewrites its row only when its name or address changed.
  add("name_trigrams_widget_update",
      "CREATE TRIGGER name_trigrams_widget_update AFTER UPDATE OF name, widget_type, data ON widgets\n"
      "WHEN old.name IS NOT new.name OR old.rowid IS NOT new.rowid OR ({old_address}) IS NOT ({new_address}) BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, new.name, "
      "{new_address});\n"
      "END");
  add("name_trigrams_widget_delete",
      "CREATE TRIGGER name_trigrams_widget_delete AFTER DELETE ON widgets BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "END");
  add("name_trigrams_tag_insert",
      "CREATE TRIGGER name_trigrams_tag_insert AFTER INSERT ON tags BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, new.name);\n"
      "END");
  add("name_trigrams_tag_update",
      "CREATE TRIGGER name_trigrams_tag_update AFTER UPDATE OF name ON tags BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {tag};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, new.name);\n"
      "END");
  add("name_trigrams_tag_delete",
      "CREATE TRIGGER name_trigrams_tag_delete AFTER DELETE ON tags BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {tag};\n"
      "END");
  return out;
}

constexpr const char* kPagesIndexes =
    // The folder tree reads every page in name order (id breaks ties) with these columns.
    "CREATE INDEX IF NOT EXISTS derived_pages_by_name ON pages(name, id, folder_id, color, icon);\n"
    // The access view's creator branch, answered from the index alone.
    "CREATE INDEX IF NOT EXISTS derived_pages_by_creator ON pages(creator_id, id);\n"
    // The access view's public branch: the few public pages without a scan of all of them.
    "CREATE INDEX IF NOT EXISTS derived_pages_public ON pages(id) WHERE visibility = 'public';\n";

// Every object holding a name of the index: the table (or whatever took its name), its shadow
// tables and its triggers. Triggers first: they name the table.
constexpr const char* kIndexObjects =
    "SELECT type, name, sql FROM sqlite_schema WHERE name IN ('name_trigrams', 'name_trigrams_data', "
    "'name_trigrams_idx', 'name_trigrams_content', 'name_trigrams_docsize', 'name_trigrams_config') "
    "OR (type = 'trigger' AND name LIKE 'name\\_trigrams\\_%' ESCAPE '\\') "
    "ORDER BY type = 'trigger' DESC, name = 'name_trigrams' DESC, name";

struct SchemaObject {
  std::string type, name, sql;
};

Result<std::vector<SchemaObject>> index_objects(SQLite::Database& db) {
  return query_all(db, kIndexObjects, [](const Row& r) {
    return SchemaObject{r.text("type"), r.text("name"), r.opt_text("sql").value_or("")};
  });
}

// The index table's rows against its sources, by count (cheap: no row is read).
constexpr const char* kAgrees =
    "SELECT (SELECT count(*) FROM name_trigrams_content) = "
    "(SELECT count(*) FROM pages) + (SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags) AS agrees";

// FTS5's control records: the averages (1) and the structure naming every segment (10). Without
// the first every write to the index fails; without the second nothing opens it.
constexpr const char* kControlRecords =
    "SELECT count(*) = 2 AS present FROM name_trigrams_data WHERE id IN (1, 10)";

// The sampled rows: the first at or after each of kProbes points spread over the rowids.
constexpr int kProbes = 24;
// FTS5 walks its rows in rowid order, so these stop at the first row (min() would read them all).
constexpr const char* kLowestRowid = "SELECT rowid AS id FROM name_trigrams ORDER BY rowid LIMIT 1";
constexpr const char* kHighestRowid = "SELECT rowid AS id FROM name_trigrams ORDER BY rowid DESC LIMIT 1";
constexpr const char* kSampleRow =
    "SELECT rowid AS id, name FROM name_trigrams WHERE rowid >= $1 ORDER BY rowid LIMIT 1";
constexpr const char* kFindsRow = "SELECT 1 FROM name_trigrams WHERE name_trigrams MATCH $1 AND rowid = $2";
// The first, the middle and the last trigram of `name`, each as an FTS5 phrase of its own (one
// term; the query is their AND), or nothing for text the trigram index does not answer (under
// three characters, not UTF-8, holding a NUL). Terms rather than the name as one phrase: a
// phrase reads every position of its terms, a term only whether the row is in its list; and a
// name's ends differ more from row to row than its start, so more of the index is read.
std::optional<std::string> probe_terms(std::string_view name) {
  if (!is_valid_utf8(name) || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> bounds;  // where each character starts, then the end
  for (size_t at = 0; at < name.size(); at += utf8_sequence_at(name, at).length) bounds.push_back(at);
  bounds.push_back(name.size());
  if (bounds.size() < 4) return std::nullopt;
  const size_t trigrams = bounds.size() - 3;
  std::string query;
  for (size_t i : {size_t{0}, trigrams / 2, trigrams - 1}) {
    if (!query.empty()) query += ' ';
    query += '"';
    for (char c : name.substr(bounds[i], bounds[i + 3] - bounds[i])) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

// Whether the index finds rows it holds: names sampled over its rowids, each looked up by its
// own text. A look-up reads the term lists of every segment, so deleted, overwritten or emptied
// segments show as an error or as a row not found, where a count of the rows sees nothing.
// FTS5's full integrity check would read every segment and every row at each open instead.
Result<bool> finds_its_rows(SQLite::Database& db) {
  auto read_id = [](const Row& r) { return r.i64("id"); };
  auto lowest = TRY(query_opt(db, kLowestRowid, read_id));
  auto highest = TRY(query_opt(db, kHighestRowid, read_id));
  if (!lowest || !highest) return true;
  const std::int64_t span = *highest - *lowest;
  std::optional<std::int64_t> last;
  for (int i = 0; i < kProbes; ++i) {
    // In two steps: span * i could pass the int64 range.
    const std::int64_t from = *lowest + span / kProbes * i + span % kProbes * i / kProbes;
    auto row = TRY(query_opt(db, kSampleRow, [](const Row& r) { return std::pair(r.i64("id"), r.opt_text("name")); },
                             from));
    if (!row || row->first == last) continue;
    last = row->first;
    auto terms = row->second ? probe_terms(*row->second) : std::nullopt;
    if (terms && !TRY(exists(db, kFindsRow, *terms, row->first))) return false;
  }
  return true;
}

std::string fill_statement() {
  return fmt::format(
      "INSERT INTO name_trigrams (rowid, name, address) "
      "SELECT rowid * {k} + {page}, name, NULL FROM pages "
      "UNION ALL SELECT w.rowid * {k} + {widget}, w.name, {address} FROM widgets w "
      "UNION ALL SELECT rowid * {k} + {tag}, name, NULL FROM tags",
      fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow), fmt::arg("widget", kWidgetRow),
      fmt::arg("tag", kTagNameRow), fmt::arg("address", website_address_of("w")));
}

enum class IndexState { whole, absent, damaged };

// Whether the index is whole: exactly the table and triggers this build makes (a source table
// rebuilt by a migration loses its triggers and may give its rows new rowids, so one missing or
// different means the index cannot be trusted), every shadow table and control record, one row
// per source row, and the sampled rows found. `why` says what is wrong; an error is damage too.
IndexState index_state(SQLite::Database& db, const std::vector<Statement>& statements, std::string& why) {
  auto checked = [&]() -> Result<IndexState> {
    auto objects = TRY(index_objects(db));
    if (objects.empty()) return IndexState::absent;
    std::map<std::string, std::string> created;
    size_t shadows = 0;
    for (const auto& object : objects) {
      bool shadow = object.type == "table" &&
                    std::find(kShadowTables.begin(), kShadowTables.end(), object.name) != kShadowTables.end();
      if (shadow) ++shadows;
      else created.emplace(object.name, object.sql);
    }
    if (shadows != kShadowTables.size()) {
      why = "a table of the index is missing";
      return IndexState::damaged;
    }
    for (const auto& statement : statements) {
      auto it = created.find(statement.name);
      if (it == created.end() || it->second != statement.sql) {
        why = fmt::format("{} is missing or not as this build makes it", statement.name);
        return IndexState::damaged;
      }
    }
    if (created.size() != statements.size()) {
      why = "it has triggers this build does not make";
      return IndexState::damaged;
    }
    if (!TRY(query_one(db, kControlRecords, [](const Row& r) { return r.boolean("present"); }))) {
      why = "a control record of the index is missing";
      return IndexState::damaged;
    }
    if (!TRY(query_one(db, kAgrees, [](const Row& r) { return r.boolean("agrees"); }))) {
      why = "it disagrees with its rows";
      return IndexState::damaged;
    }
    if (!TRY(finds_its_rows(db))) {
      why = "it does not find the names it holds";
      return IndexState::damaged;
    }
    return IndexState::whole;
  }();
  if (checked) return *checked;
  why = checked.error().message();
  return IndexState::damaged;
}

// Drops every object holding a name of the index. A virtual table FTS5 can no longer open (its
// configuration gone, its structure record unreadable) cannot be dropped the ordinary way; its
// schema row is deleted instead, and the shadow tables are dropped one by one after it.
Status drop_index(SQLite::Database& db) {
  for (const auto& object : TRY(index_objects(db))) {
    std::string kind = object.type == "trigger" ? "TRIGGER"
                       : object.type == "view"  ? "VIEW"
                       : object.type == "index" ? "INDEX"
                                                : "TABLE";
    auto dropped = exec_script(db, fmt::format("DROP {} IF EXISTS \"{}\"", kind, object.name));
    if (dropped) continue;
    if (object.type != "table" || !object.sql.starts_with("CREATE VIRTUAL TABLE")) return dropped;
    TRY(exec_script(db, "PRAGMA writable_schema = ON"));
    auto deleted = exec(db, "DELETE FROM sqlite_schema WHERE type = 'table' AND name = $1", object.name);
    TRY(exec_script(db, "PRAGMA writable_schema = RESET"));
    if (!deleted) return fail(deleted.error());
  }
  if (!TRY(index_objects(db)).empty()) return fail(AppError::internal("the index's tables could not all be dropped"));
  return {};
}

Status create_index(SQLite::Database& db, const std::vector<Statement>& statements) {
  for (const auto& statement : statements) TRY(exec_script(db, statement.sql));
  static const std::string fill = fill_statement();
  return exec_script(db, fill);
}

// Drops whatever holds the index's names and builds it afresh: quicker than emptying a large
// index row by row, and it does not depend on what the damaged one still reads.
Status rebuild(SQLite::Database& db, const std::vector<Statement>& statements) {
  TRY(drop_index(db));
  return create_index(db, statements);
}

const std::vector<Statement>& statements() {
  static const std::vector<Statement> all = index_statements();
  return all;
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
  TRY(rebuild(db, statements()));
  return tx.commit();
}

Status repair_name_trigrams(SQLite::Database& db) {
  auto rebuilt = rebuild_name_trigrams(db);
  if (rebuilt) return {};
  log::error(log::kDb, "couldn't build the name index of {} again ({}); name search reads every name instead",
             db.getFilename(), rebuilt.error().message());
  // Without the table its triggers would fail every write to pages, widgets and tags.
  auto dropped = [&]() -> Status {
    auto tx = TRY(Tx::begin(db, true));
    TRY(drop_index(db));
    return tx.commit();
  }();
  if (!dropped)
    log::error(log::kDb, "couldn't drop the name index of {}: {}", db.getFilename(), dropped.error().message());
  return rebuilt;
}

Status ensure_derived_schema(SQLite::Database& db) {
  const auto& all = statements();
  // Committed without waiting for the disk: a crash can only lose the commit, and the next open
  // makes it again; the next FULL commit on the file makes it durable.
  TRY(exec_script(db, "PRAGMA synchronous = NORMAL"));
  struct Restore {
    SQLite::Database& db;
    ~Restore() { (void)exec_script(db, "PRAGMA synchronous = FULL"); }
  } restore{db};
  {
    auto tx = TRY(Tx::begin(db, true));
    // They only speed reads up: a file they cannot be added to still opens.
    if (auto made = exec_script(db, kPagesIndexes); !made)
      log::warn(log::kDb, "couldn't add the page indexes to {}: {}", db.getFilename(), made.error().message());
    TRY(tx.commit());
  }
  {
    // Immediate: a second pool opening the file at the same time waits and finds the index whole.
    auto tx = TRY(Tx::begin(db, true));
    std::string why;
    switch (index_state(db, all, why)) {
      case IndexState::whole:
        return tx.commit();
      case IndexState::absent:
        // A new file, or one from a build without the index.
        if (auto made = create_index(db, all); made && tx.commit()) return {};
        break;
      case IndexState::damaged:
        log::warn(log::kDb, "the name index of {} is damaged ({}); building it again", db.getFilename(), why);
        break;
    }
  }
  // In transactions of its own: an error of the damaged index may have ended the one above.
  (void)repair_name_trigrams(db);
  return {};
}

}  // namespace drelva::db
