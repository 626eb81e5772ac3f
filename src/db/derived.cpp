#include "db/derived.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <tuple>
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

// What the index holds of the text `value` (an SQL expression, read twice): all of it up to
// kIndexedChars characters, else its first kIndexedChars and the mark. NULL stays NULL.
std::string held_text(std::string_view value) {
  return fmt::format("substr({0}, 1, {1}) || CASE WHEN length({0}) > {1} THEN char(64978, 64978, 64978) ELSE '' END",
                     value, kIndexedChars);
}

// What the index holds of the address of the row `row` (an alias) of a table whose rows may be
// website widgets, else NULL.
std::string held_address(bool website, std::string_view row) {
  return website ? held_text("(" + website_address_of(row) + ")") : std::string("NULL");
}

// The index table and its triggers, each as SQLite stores its text, so the check compares them
// as they are. INSERT OR REPLACE: a rowid SQLite reuses after a delete the trigger did not see
// (REPLACE conflict handling fires no delete trigger) overwrites the stale row instead of
// failing the write. `bounded` false: as earlier builds made them, holding every name whole.
std::vector<Statement> index_statements(bool bounded = true) {
  auto held = [&](const std::string& value) { return bounded ? held_text(value) : value; };
  auto format = [&](std::string_view text) {
    return fmt::format(fmt::runtime(text), fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow),
                       fmt::arg("widget", kWidgetRow), fmt::arg("tag", kTagNameRow),
                       fmt::arg("new_address", website_address_of("new")),
                       fmt::arg("old_address", website_address_of("old")), fmt::arg("new_name", held("new.name")),
                       fmt::arg("new_held_address", bounded ? held_address(true, "new") : website_address_of("new")));
  };
  std::vector<Statement> out;
  auto add = [&](std::string name, std::string_view text) { out.push_back({std::move(name), format(text)}); };
  add("name_trigrams", "CREATE VIRTUAL TABLE name_trigrams USING fts5(name, address, tokenize = 'trigram')");
  add("name_trigrams_page_insert",
      "CREATE TRIGGER name_trigrams_page_insert AFTER INSERT ON pages BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, {new_name});\n"
      "END");
  add("name_trigrams_page_update",
      "CREATE TRIGGER name_trigrams_page_update AFTER UPDATE OF name ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {page}, {new_name});\n"
      "END");
  add("name_trigrams_page_delete",
      "CREATE TRIGGER name_trigrams_page_delete AFTER DELETE ON pages BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {page};\n"
      "END");
  add("name_trigrams_widget_insert",
      "CREATE TRIGGER name_trigrams_widget_insert AFTER INSERT ON widgets BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, {new_name}, "
      "{new_held_address});\n"
      "END");
  // Saving a widget's data rewrites its row only when its name or address changed.
  add("name_trigrams_widget_update",
      "CREATE TRIGGER name_trigrams_widget_update AFTER UPDATE OF name, widget_type, data ON widgets\n"
      "WHEN old.name IS NOT new.name OR old.rowid IS NOT new.rowid OR ({old_address}) IS NOT ({new_address}) BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name, address) VALUES (new.rowid * {k} + {widget}, {new_name}, "
      "{new_held_address});\n"
      "END");
  add("name_trigrams_widget_delete",
      "CREATE TRIGGER name_trigrams_widget_delete AFTER DELETE ON widgets BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {widget};\n"
      "END");
  add("name_trigrams_tag_insert",
      "CREATE TRIGGER name_trigrams_tag_insert AFTER INSERT ON tags BEGIN\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, {new_name});\n"
      "END");
  add("name_trigrams_tag_update",
      "CREATE TRIGGER name_trigrams_tag_update AFTER UPDATE OF name ON tags BEGIN\n"
      "  DELETE FROM name_trigrams WHERE rowid = old.rowid * {k} + {tag};\n"
      "  INSERT OR REPLACE INTO name_trigrams (rowid, name) VALUES (new.rowid * {k} + {tag}, {new_name});\n"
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

// The sampled source rows: in each source table the first at or after each of kProbes points
// spread over its rowids.
constexpr int kProbes = 8;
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

// Source rows a step of the background rebuild copies into the index, in a transaction of its own:
// a few milliseconds of the write lock each, so a write waiting meanwhile gets it long before its
// busy time-out.
constexpr int kRebuildStepRows = 2000;
constexpr int kRebuildAttempts = 3;

struct Source {
  const char* table;
  std::int64_t kind;
  bool website;  // its rows may hold an address
  std::string bounds, sample;
  // The rowid ending the step after rowid $1 (none: the rest is the last step), and the copy of
  // the rows after $1 up to $2. OR REPLACE: a write meanwhile may have put a row there already.
  std::string step_end, fill_step;
};

// Each source table with its two statements: the lowest and highest rowid (each stops at the
// first row of the rowid order, where min() and max() together would read them all), and the
// row at or after $1 with whether the index row it should have holds its name and address
// (NULL: there is none).
const std::vector<Source>& sources() {
  static const std::vector<Source> all = [] {
    std::vector<Source> out;
    for (auto [table, kind, website] : {std::tuple{"pages", kPageNameRow, false}, std::tuple{"widgets", kWidgetRow, true},
                                        std::tuple{"tags", kTagNameRow, false}}) {
      out.push_back(Source{
          table, kind, website,
          fmt::format("SELECT (SELECT rowid FROM {0} ORDER BY rowid LIMIT 1) AS lo, "
                      "(SELECT rowid FROM {0} ORDER BY rowid DESC LIMIT 1) AS hi",
                      table),
          fmt::format("SELECT s.rowid AS id, {4} AS name, (SELECT n.name IS {4} AND n.address IS {3} "
                      "FROM name_trigrams n WHERE n.rowid = s.rowid * {1} + {2}) AS held "
                      "FROM {0} s WHERE s.rowid >= $1 ORDER BY s.rowid LIMIT 1",
                      table, kNameRowKinds, kind, held_address(website, "s"), held_text("s.name")),
          fmt::format("SELECT rowid AS id FROM {} WHERE rowid > $1 ORDER BY rowid LIMIT 1 OFFSET {}", table,
                      kRebuildStepRows - 1),
          fmt::format("INSERT OR REPLACE INTO name_trigrams (rowid, name, address) SELECT s.rowid * {1} + {2}, {4}, "
                      "{3} FROM {0} s WHERE s.rowid > $1 AND s.rowid <= $2",
                      table, kNameRowKinds, kind, held_address(website, "s"), held_text("s.name"))});
    }
    return out;
  }();
  return all;
}

// Whether the index holds the rows it describes: rows of the source tables sampled over their
// rowids, each read back from the index by its rowid (junk in its place, a name or address that
// differs) and looked up by its own name's text (deleted, overwritten or emptied segments show
// as an error or a row not found). Sampled from the sources, not from the index: an index
// holding rows of its own, as many as the sources, finds those. FTS5's own integrity check, which
// reads every segment and every row, runs after the open instead (check_name_trigrams_later).
Result<bool> holds_sampled_rows(SQLite::Database& db) {
  for (const auto& source : sources()) {
    auto bounds = TRY(query_one(db, source.bounds, [](const Row& r) { return std::pair(r.opt_i64("lo"), r.opt_i64("hi")); }));
    if (!bounds.first || !bounds.second) continue;
    const std::int64_t lowest = *bounds.first, span = *bounds.second - *bounds.first;
    std::optional<std::int64_t> last;
    for (int i = 0; i < kProbes; ++i) {
      // In two steps: span * i could pass the int64 range.
      const std::int64_t from = lowest + span / kProbes * i + span % kProbes * i / kProbes;
      struct Sampled {
        std::int64_t id;
        std::optional<std::string> name;
        std::optional<std::int64_t> held;
      };
      auto row = TRY(query_opt(
          db, source.sample, [](const Row& r) { return Sampled{r.i64("id"), r.opt_text("name"), r.opt_i64("held")}; },
          from));
      if (!row || row->id == last) continue;
      last = row->id;
      if (!row->held.value_or(0)) return false;
      auto terms = row->name ? probe_terms(*row->name) : std::nullopt;
      if (terms && !TRY(exists(db, kFindsRow, *terms, row->id * kNameRowKinds + source.kind))) return false;
    }
  }
  return true;
}

std::string fill_statement() {
  return fmt::format(
      "INSERT INTO name_trigrams (rowid, name, address) "
      "SELECT rowid * {k} + {page}, {name}, NULL FROM pages "
      "UNION ALL SELECT w.rowid * {k} + {widget}, {widget_name}, {address} FROM widgets w "
      "UNION ALL SELECT rowid * {k} + {tag}, {name}, NULL FROM tags",
      fmt::arg("k", kNameRowKinds), fmt::arg("page", kPageNameRow), fmt::arg("widget", kWidgetRow),
      fmt::arg("tag", kTagNameRow), fmt::arg("address", held_address(true, "w")), fmt::arg("name", held_text("name")),
      fmt::arg("widget_name", held_text("w.name")));
}

// earlier: made whole by an earlier build, which held every name whole.
// Whether every source row's index row holds what the index holds of its name and address, read
// from the index's stored rows by their rowids; with the counts agreeing, the index then holds
// nothing else.
std::string holds_every_row_statement() {
  std::string out = "SELECT ";
  for (const auto& source : sources()) {
    if (source.kind != kPageNameRow) out += " AND ";
    out += fmt::format(
        "NOT EXISTS (SELECT 1 FROM {0} s WHERE NOT EXISTS (SELECT 1 FROM name_trigrams_content c WHERE c.id = "
        "s.rowid * {1} + {2} AND c.c0 IS {3} AND c.c1 IS {4}))",
        source.table, kNameRowKinds, source.kind, held_text("s.name"), held_address(source.website, "s"));
  }
  return out + " AS holds";
}

enum class IndexState { whole, absent, damaged, earlier };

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
    auto made_by = [&](const std::vector<Statement>& made) {
      return created.size() == made.size() && std::all_of(made.begin(), made.end(), [&](const Statement& statement) {
               auto it = created.find(statement.name);
               return it != created.end() && it->second == statement.sql;
             });
    };
    static const std::vector<Statement> earlier = index_statements(false);
    if (!made_by(statements) && made_by(earlier)) return IndexState::earlier;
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
    if (!TRY(name_trigrams_count_agrees(db))) {
      why = "it disagrees with its rows";
      return IndexState::damaged;
    }
    if (!TRY(holds_sampled_rows(db))) {
      why = "it does not hold the names it describes";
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

// True the first time for each file in this process until the index is built again: a failure
// is reported, and the index rebuilt, once, not at every statement that meets it.
// And per file the rebuilds and drops begun (name_trigrams_rebuilds).
std::mutex g_failed_mutex;
std::set<std::string> g_failed;
std::map<std::string, std::uint64_t> g_rebuilds;

bool first_failure(SQLite::Database& db) {
  std::lock_guard lock(g_failed_mutex);
  ++g_rebuilds[db.getFilename()];
  return g_failed.insert(db.getFilename()).second;
}

void rebuild_begins(SQLite::Database& db) {
  std::lock_guard lock(g_failed_mutex);
  ++g_rebuilds[db.getFilename()];
  g_failed.insert(db.getFilename());
}

void forget_failure(SQLite::Database& db) {
  std::lock_guard lock(g_failed_mutex);
  g_failed.erase(db.getFilename());
}

// While a failure is known and the index not built again, searches leave it alone: it may be
// half built.
bool known_failed(SQLite::Database& db) {
  std::lock_guard lock(g_failed_mutex);
  return g_failed.contains(db.getFilename());
}

// After a rebuild failed: without the table its triggers would fail every write to pages,
// widgets and tags. Not inside a transaction.
void drop_unbuilt_index(SQLite::Database& db, const AppError& error) {
  log::error(log::kDb, "couldn't build the name index of {} again ({}); name search reads every name instead",
             db.getFilename(), error.message());
  auto dropped = [&]() -> Status {
    auto tx = TRY(Tx::begin(db, true));
    TRY(drop_index(db));
    return tx.commit();
  }();
  if (!dropped)
    log::error(log::kDb, "couldn't drop the name index of {}: {}", db.getFilename(), dropped.error().message());
}

Status rebuild_in_transaction(SQLite::Database& db) {
  auto tx = TRY(Tx::begin(db, true));
  TRY(rebuild(db, statements()));
  return tx.commit();
}

// The index made empty with its triggers in one transaction, then filled in steps of
// kRebuildStepRows source rows, each committed, with a pause as long as the step between them:
// the write lock is never held for long, and writes meanwhile keep their rows in the index
// through the triggers. Searches leave the index alone until it is done (known_failed).
Status rebuild_in_steps(std::stop_token stop, SQLite::Database& db) {
  rebuild_begins(db);
  {
    auto tx = TRY(Tx::begin(db, true));
    TRY(drop_index(db));
    for (const auto& statement : statements()) TRY(exec_script(db, statement.sql));
    TRY(tx.commit());
  }
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  for (const auto& source : sources()) {
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (bool more = true; more;) {
      if (stop.stop_requested()) return fail(AppError::internal("stopped"));
      const auto began = std::chrono::steady_clock::now();
      auto tx = TRY(Tx::begin(db, true));
      auto end = TRY(query_opt(db, source.step_end, [](const Row& r) { return r.i64("id"); }, after));
      TRY(exec(db, source.fill_step, after, end.value_or(std::numeric_limits<std::int64_t>::max())));
      TRY(tx.commit());
      more = end.has_value();
      if (end) after = *end;
      std::unique_lock lock(pause_mutex);
      pause.wait_for(lock, stop, std::chrono::steady_clock::now() - began, [] { return false; });
    }
  }
  return {};
}

// On the pool's thread: the index built afresh. Stopped (the workspace closing), it leaves the
// file as it was; the next open sees what is missing.
void rebuild_in_background(std::stop_token stop, SQLite::Database& db) {
  // Begun again when a step fails: between steps another connection may damage or drop the
  // half-built index (and queue a rebuild of its own).
  auto rebuilt = rebuild_in_steps(stop, db);
  for (int attempt = 1; !rebuilt && attempt < kRebuildAttempts && !stop.stop_requested(); ++attempt)
    rebuilt = rebuild_in_steps(stop, db);
  if (stop.stop_requested()) return;
  if (rebuilt) forget_failure(db);
  else drop_unbuilt_index(db, rebuilt.error());
}

void rebuild_later(SQLite::Database& db) {
  if (const Pool* pool = Pool::of(db)) pool->run_in_background("the name index's rebuild", rebuild_in_background);
}

void log_failed_write(SQLite::Database& db, std::string_view why) {
  if (first_failure(db))
    log::warn(log::kDb,
              "the name index of {} failed a write ({}); it is dropped, name search reads every name until it "
              "is built again",
              db.getFilename(), why);
}

// A write failed with its transaction's earlier writes lost, so it cannot run again here. When
// FTS5's own check finds the index damaged, the index goes now (and is rebuilt in the
// background): the writer's next attempt does not meet it. Outside a transaction.
void drop_if_damaged(SQLite::Database& db, std::string_view why) {
  auto objects = index_objects(db);
  if (!objects || objects->empty()) return;
  if (exec_script(db, "INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')")) return;
  auto dropped = [&]() -> Status {
    auto tx = TRY(Tx::begin(db, true));
    TRY(drop_index(db));
    return tx.commit();
  }();
  if (!dropped) return;
  log_failed_write(db, why);
  rebuild_later(db);
}

// On the pool's thread: FTS5's own check, which reads every segment against the stored names.
// A busy file, or the check stopped, teaches nothing; an index gone meanwhile has its rebuild
// queued by whoever dropped it.
void check_in_background(std::stop_token stop, SQLite::Database& db) {
  // The check writes (FTS5 takes it as an insert), so it holds the write lock while it reads the
  // index: it takes its turn as every writer of ours does.
  auto gate = hold_write_gate(db);
  if (gate.entry() != WriteGate::Entry::Entered) return;
  char* message = nullptr;
  const int rc = sqlite3_exec(db.getHandle(), "INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')",
                              nullptr, nullptr, &message);
  gate.release();  // not held through the rebuild's pauses
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  const int primary = rc & 0xff;
  if (rc == SQLITE_OK || stop.stop_requested() || primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
      primary == SQLITE_INTERRUPT)
    return;
  auto objects = index_objects(db);
  if (!objects || objects->empty()) return;
  log::warn(log::kDb, "the name index of {} fails its integrity check ({}); building it again", db.getFilename(), why);
  rebuild_in_background(stop, db);
}

// How long the watch of the index waits between its looks at the file.
constexpr std::chrono::milliseconds kWatchEvery{10'000};

std::chrono::milliseconds watch_interval() {
  if (const char* v = std::getenv("DRELVA_NAME_INDEX_CHECK_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kWatchEvery;
}

constexpr const char* kWatchKey = "the name index's check of its names";

// What is wrong with the index as the open checks it, and with any row it holds (every row's
// name and address against the index's stored text); nothing when it is whole. An error reading
// it is damage too. Inside a read transaction: one snapshot of the file.
Result<std::optional<std::string>> index_fault(SQLite::Database& db) {
  std::string why;
  switch (index_state(db, statements(), why)) {
    case IndexState::whole: break;
    case IndexState::absent: return std::optional<std::string>("it is missing");
    case IndexState::damaged: return std::optional<std::string>(why);
    case IndexState::earlier: return std::optional<std::string>("it is as an earlier build made it");
  }
  static const std::string holds = holds_every_row_statement();
  if (!TRY(query_one(db, holds, [](const Row& r) { return r.boolean("holds"); })))
    return std::optional<std::string>("it does not hold the names it describes");
  return std::optional<std::string>();
}

// On the pool's thread, every watch_interval(): when the file changed since the watch last found
// the index whole (PRAGMA data_version of the thread's own connection moves with every commit of
// another connection: Drelva's own or another program's, which cannot be told apart), the index
// is checked whole against its rows, as a search never could afford, and a fault has it rebuilt
// (name_trigrams_failed). Not while a failure of it is known: a rebuild is then queued or the
// index dropped until the next open. Costs a read of every name (some 100 ms for 110,000), at
// most once an interval, and nothing while the file is unchanged.
void watch(std::stop_token stop, SQLite::Database& db, std::shared_ptr<std::int64_t> seen) {
  auto version = query_one(db, "PRAGMA data_version", [](const Row& r) { return r.i64("data_version"); });
  if (version && *version != *seen && !known_failed(db)) {
    auto fault = [&]() -> Result<std::optional<std::string>> {
      auto tx = TRY(Tx::begin(db, false));
      auto found = TRY(index_fault(db));
      TRY(tx.commit());
      return found;
    }();
    if (stop.stop_requested()) return;
    if (!fault || *fault) name_trigrams_failed(db, fault ? **fault : fault.error().message());
    else *seen = *version;
  }
  if (stop.stop_requested()) return;
  if (const Pool* pool = Pool::of(db))
    pool->run_in_background(
        kWatchKey, [seen](std::stop_token st, SQLite::Database& own) { watch(st, own, seen); }, watch_interval());
}

void watch_later(const Pool& pool) {
  auto seen = std::make_shared<std::int64_t>(-1);
  pool.run_in_background(
      kWatchKey, [seen](std::stop_token st, SQLite::Database& own) { watch(st, own, seen); }, watch_interval());
}

}  // namespace

std::string name_index_match(std::string_view phrase) {
  return fmt::format("{} OR \"{}\"", phrase, kLongTextMark);
}

std::string website_address_of(std::string_view row) {
  return fmt::format(
      "CASE WHEN {0}.widget_type = 'website' AND json_valid({0}.data) THEN CASE WHEN json_type({0}.data, '$.url') = "
      "'text' THEN json_extract({0}.data, '$.url') END END",
      row);
}

Status rebuild_name_trigrams(SQLite::Database& db) {
  TRY(rebuild_in_transaction(db));
  forget_failure(db);
  return {};
}

Status repair_name_trigrams(SQLite::Database& db) {
  auto rebuilt = rebuild_name_trigrams(db);
  if (!rebuilt) drop_unbuilt_index(db, rebuilt.error());
  return rebuilt;
}

void check_name_trigrams_later(const Pool& pool) {
  pool.run_in_background("the name index's integrity check", check_in_background);
}

Result<bool> name_trigrams_count_agrees(SQLite::Database& db) {
  return query_one(db, kAgrees, [](const Row& r) { return r.boolean("agrees"); });
}

bool name_trigrams_usable(Conn& conn) {
  SQLite::Database& db = conn.db();
  if (known_failed(db)) return false;
  const Pool* pool = Pool::of(db);
  std::uint64_t generation = 0;
  if (pool) {
    try {
      generation = pool->write_generation(conn);
    } catch (const std::exception&) {
      return false;
    }
    if (pool->name_index_checked().load(std::memory_order_acquire) == generation) return true;
  }
  auto agrees = name_trigrams_count_agrees(db);
  if (!agrees || !*agrees) {
    name_trigrams_failed(db, agrees ? "its rows differ in number from the names it describes" : agrees.error().message());
    return false;
  }
  // The generation read before the count: a change the count may have missed moves it on.
  if (pool) pool->name_index_checked().store(generation, std::memory_order_release);
  return true;
}

std::uint64_t name_trigrams_rebuilds(SQLite::Database& db) {
  std::lock_guard lock(g_failed_mutex);
  auto it = g_rebuilds.find(db.getFilename());
  return it == g_rebuilds.end() ? 0 : it->second;
}

bool name_trigrams_still_usable(SQLite::Database& db, std::uint64_t rebuilds) {
  std::lock_guard lock(g_failed_mutex);
  auto it = g_rebuilds.find(db.getFilename());
  return !g_failed.contains(db.getFilename()) && (it == g_rebuilds.end() ? 0 : it->second) == rebuilds;
}

void name_trigrams_failed(SQLite::Database& db, std::string_view why) {
  if (!first_failure(db)) return;
  log::warn(log::kDb, "the name index of {} failed ({}); building it again", db.getFilename(), why);
  if (Pool::of(db)) rebuild_later(db);
  else (void)repair_name_trigrams(db);
}

int step_past_damaged_name_index(SQLite::Database& db, sqlite3_stmt* st,
                                 std::optional<std::int64_t> changes_in_transaction, std::string_view why) {
  // Not while one runs already (the statements below fail the same way); a read writes no index.
  thread_local bool running = false;
  sqlite3* handle = db.getHandle();
  if (running || sqlite3_stmt_readonly(st)) return 0;
  running = true;
  struct Done {
    ~Done() { running = false; }
  } done;
  // The failure ended the transaction: begun again, with the writes it had made, when they are
  // all known. A write on its own is run again in a transaction of this function's. Either takes
  // the write lock at once: the index found below is then the one dropped, and another
  // connection's commit meanwhile cannot make the drop fail (a deferred transaction that read
  // before it could no longer write).
  bool begun_again = false, own = false;
  TxStart* open = nullptr;
  if (changes_in_transaction && sqlite3_get_autocommit(handle) != 0) {
    open = tx_start(handle);
    if (!open || !open->complete(*changes_in_transaction)) {
      drop_if_damaged(db, why);
      return 0;
    }
    if (!exec_script(db, "BEGIN IMMEDIATE")) return 0;
    begun_again = true;
  } else if (sqlite3_get_autocommit(handle) != 0) {
    if (!exec_script(db, "BEGIN IMMEDIATE")) return 0;
    own = true;
  }
  auto give_up = [&] {
    if (begun_again || own) (void)exec_script(db, "ROLLBACK");
    return 0;
  };
  auto objects = index_objects(db);
  if (!objects) return give_up();
  // None: another connection dropped the index after this write met it (and queued its rebuild);
  // the write runs again as it is.
  const bool present = !objects->empty();
  // `commit_drop`: the drop committed on its own before the write, which then runs outside any
  // transaction of this function's.
  auto without_index = [&](bool commit_drop) -> int {
    if (present && !drop_index(db)) return SQLITE_ERROR;
    if (commit_drop) {
      if (!exec_script(db, "COMMIT")) return SQLITE_ERROR;
      own = false;
    }
    if (begun_again)
      for (const auto& write : open->writes)
        if (!exec_script(db, write)) return SQLITE_ERROR;
    return sqlite3_step(st);
  };
  sqlite3_reset(st);
  // The write again without the index, in a savepoint: when it fails too, the damage is elsewhere
  // and the index stays as it was.
  if (!exec_script(db, "SAVEPOINT name_index_retry")) return give_up();
  int rc = without_index(false);
  if (rc == SQLITE_DONE && !exec_script(db, "RELEASE name_index_retry")) rc = SQLITE_ERROR;
  if (rc != SQLITE_DONE) {
    sqlite3_reset(st);
    (void)exec_script(db, "ROLLBACK TO name_index_retry; RELEASE name_index_retry");
    // A write returning rows: the savepoint cannot end while they are read, so the index goes
    // first, outside it (committed first when the transaction is this function's: it could not
    // end while they are read either), and the write runs once more.
    if (rc == SQLITE_ROW) rc = without_index(own);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      sqlite3_reset(st);
      return give_up();
    }
  }
  if (own && rc == SQLITE_DONE && !exec_script(db, "COMMIT")) {
    sqlite3_reset(st);
    return give_up();
  }
  // The index is gone from this transaction: nothing of it fails it again.
  if (open) open->replayable = false;
  if (present) {
    log_failed_write(db, why);
    rebuild_later(db);
  }
  return rc;
}

bool drop_index_missing_its_table(SQLite::Database& db, std::string_view sql, int rc, std::string_view why) {
  if ((rc & 0xff) != SQLITE_ERROR || why.find(kNameTrigramsTable) == std::string_view::npos ||
      sql.find(kNameTrigramsTable) != std::string_view::npos)
    return false;
  // Not again from the statements below.
  thread_local bool running = false;
  if (running) return false;
  running = true;
  struct Done {
    ~Done() { running = false; }
  } done;
  // Immediate when on its own: the objects found are then the ones dropped.
  const bool own = sqlite3_get_autocommit(db.getHandle()) != 0;
  // On its own it takes its turn at the file's gate like any write (already held at a step).
  GateHold gate;
  if (own) {
    gate = hold_write_gate(db);
    if (gate.entry() != WriteGate::Entry::Entered) return false;
  }
  if (!exec_script(db, own ? "BEGIN IMMEDIATE" : "SAVEPOINT name_index_gone")) return false;
  auto end = [&](bool keep) {
    if (keep) return static_cast<bool>(exec_script(db, own ? "COMMIT" : "RELEASE name_index_gone"));
    (void)exec_script(db, own ? "ROLLBACK" : "ROLLBACK TO name_index_gone; RELEASE name_index_gone");
    return false;
  };
  auto objects = index_objects(db);
  if (!objects) return end(false);
  // None left: another connection dropped them after this write met the table gone.
  if (objects->empty()) return end(true);
  const bool table = std::any_of(objects->begin(), objects->end(), [](const SchemaObject& object) {
    return object.name == kNameTrigramsTable && object.sql.starts_with("CREATE VIRTUAL TABLE");
  });
  if (table || !drop_index(db)) return end(false);
  if (!end(true)) {
    if (own) (void)exec_script(db, "ROLLBACK");
    return false;
  }
  log_failed_write(db, why);
  if (Pool::of(db)) rebuild_later(db);
  else if (own) (void)repair_name_trigrams(db);
  return true;
}

void settle_name_index_before_unkept_writes(SQLite::Database& db) {
  sqlite3* handle = db.getHandle();
  auto objects = index_objects(db);
  if (!objects || objects->empty()) return;
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, "INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')", nullptr,
                              nullptr, &message);
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  // Only damage the index's own check names; the transaction must still be the caller's.
  if ((rc & 0xff) != SQLITE_CORRUPT || sqlite3_get_autocommit(handle) != 0) return;
  if (!exec_script(db, "SAVEPOINT name_index_drop")) return;
  if (!drop_index(db)) {
    (void)exec_script(db, "ROLLBACK TO name_index_drop; RELEASE name_index_drop");
    return;
  }
  if (!exec_script(db, "RELEASE name_index_drop")) return;
  log_failed_write(db, why);
  rebuild_later(db);
}

namespace {

// ensure_derived_schema but the watch.
Status build_derived_schema(SQLite::Database& db) {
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
        TRY(tx.commit());
        // A rebuild this process began on the file and did not finish (its pool closed) is moot.
        forget_failure(db);
        // What the open's checks cannot see without reading it all.
        if (const Pool* pool = Pool::of(db)) check_name_trigrams_later(*pool);
        return {};
      case IndexState::absent:
        // A new file, or one from a build without the index.
        if (auto made = create_index(db, all); made && tx.commit()) {
          forget_failure(db);
          return {};
        }
        break;
      case IndexState::damaged:
        log::warn(log::kDb, "the name index of {} is damaged ({}); building it again", db.getFilename(), why);
        break;
      case IndexState::earlier:
        log::info(log::kDb, "the name index of {} was made by an earlier build; building it again", db.getFilename());
        break;
    }
  }
  // In transactions of its own: an error of the damaged index may have ended the one above.
  (void)repair_name_trigrams(db);
  return {};
}

}  // namespace

Status ensure_derived_schema(SQLite::Database& db) {
  TRY(build_derived_schema(db));
  if (const Pool* pool = Pool::of(db)) watch_later(*pool);
  return {};
}

}  // namespace drelva::db
