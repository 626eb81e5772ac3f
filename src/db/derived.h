#pragma once
// Derived schema: indexes and index tables that only speed reads up and can always be rebuilt
// from the rows they describe. They are not migrations: every open creates what is missing
// (`IF NOT EXISTS`), so a file written by a build without them, or one whose later migration
// rebuilt a source table, is repaired on its next open, and dropping them loses nothing.
//
//   name_trigrams   FTS5, tokenize='trigram': one row per page name, widget (its name and, for a
//                   website widget, its address) and tag name, kept by triggers on the three
//                   tables. Its rowid says which row it describes (kNameRowKinds below), so a
//                   trigger finds its row without a scan. It answers which rows may hold a
//                   substring; search still checks each candidate with the LIKE it always used,
//                   so the folding rules of the two (FTS5 folds every letter's case, LIKE only
//                   ASCII) never change a result. Of a name or address longer than
//                   kIndexedChars characters it holds the first kIndexedChars and kLongTextMark
//                   (a 1.9 MB name would cost some 20 MB of trigrams): every search takes the
//                   rows holding the mark as candidates too (name_index_match), so a match past
//                   the indexed part is still found, by its row's whole text.
//   pages indexes   for the folder tree: the pages in name order without touching the table,
//                   a creator's pages, the public pages.
//
// At open the index is checked: its table and triggers exactly as this build makes them (a source
// table rebuilt by a migration loses its triggers), FTS5's control records, one index row per
// source row, and a sample of source rows read back from the index by their rowids and looked up
// by their own names (junk in their place, deleted, overwritten or emptied segments). FTS5's own
// integrity check reads the whole index (about 100 ms for 110,000 names, against a few
// milliseconds for all of this), so it runs after the open on the pool's background thread. Any
// difference - a damaged index, an ordinary table or another object in its place - drops every
// object holding its names and builds it afresh; so does, in the background, a failed integrity
// check, a query of the index that fails (damage the sample missed) or a name search that finds
// the index's row count differing from its rows' (cut short by another program while the file is
// open; counted once per change to the file), or the watch of the index: every 10 s on the pool's
// thread, when the file changed since the index last passed, the open's checks and every row's
// name against the index's text (damage that keeps the counts). The background rebuild fills the index in short
// steps, each its own transaction, so that a write waiting for the lock gets it well within its
// busy time-out; searches read every name meanwhile.
// A write the index's triggers fail with a corruption error or a constraint failure of no kind
// drops the index and runs without it (step_past_damaged_name_index); so does one they fail
// because the index's table is gone (drop_index_missing_its_table). When even a rebuild fails,
// the index is dropped (its triggers would fail every write), the file still opens and name
// search scans the names until a later open builds it. Derived data never keeps a workspace
// closed nor fails a write.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/error.h"

struct sqlite3_stmt;

namespace drelva::db {

class Conn;
class Pool;
struct TxStart;

// name_trigrams.rowid = source rowid * kNameRowKinds + kind.
inline constexpr std::int64_t kNameRowKinds = 4;
inline constexpr std::int64_t kPageNameRow = 0;
inline constexpr std::int64_t kWidgetRow = 1;
inline constexpr std::int64_t kTagNameRow = 2;

inline constexpr const char* kNameTrigramsTable = "name_trigrams";

// The characters of a name or address the index holds; past them, the mark: U+FDD2 three times
// (one trigram, a noncharacter no user types).
inline constexpr int kIndexedChars = 256;
inline constexpr const char* kLongTextMark = "\xEF\xB7\x92\xEF\xB7\x92\xEF\xB7\x92";

// The FTS5 query of the index's candidates for `phrase` (one FTS5 string): the rows matching it
// and every row whose text was too long to be held whole.
std::string name_index_match(std::string_view phrase);

// The SQL expression of the address a website widget's row `row` (an alias) holds: its data's
// text `url`; NULL for other widgets, data that is not JSON or a `url` that is not text. The
// index holds it and the search checks it, so both use this one.
std::string website_address_of(std::string_view row);

// Creates the missing derived objects and checks the index, rebuilding it as above. Fails only
// when no transaction can be begun on the file; a fresh file costs about a millisecond.
Status ensure_derived_schema(SQLite::Database& db);

// Drops the index with whatever holds its names and builds it afresh, in one transaction.
Status rebuild_name_trigrams(SQLite::Database& db);
// rebuild_name_trigrams, and where that fails the index dropped (with its triggers) in a second
// transaction and both failures logged. The rebuild's error, if any. Not inside a transaction.
Status repair_name_trigrams(SQLite::Database& db);

// FTS5's own integrity check of the index on the pool's background thread, and a rebuild there
// when it fails: it reads the whole index, which the open leaves out.
void check_name_trigrams_later(const Pool& pool);

// A query of the index failed (damage the open did not see, or the index dropped): logged and
// rebuilt on the background thread of the connection's pool, once until it is whole again; a
// connection outside a pool repairs it at once.
void name_trigrams_failed(SQLite::Database& db, std::string_view why);

// Whether the index holds one row per row it describes, by their counts (no name is read).
Result<bool> name_trigrams_count_agrees(SQLite::Database& db);

// Whether a name search on `conn` may read the index: not while a failure of it is known and it
// is not built again (a rebuild may have it half filled), and not when its row count differs
// from its rows' - counted only when the file may have changed since the count last agreed
// (Pool::write_generation: a commit of this pool, or of another connection or process, which may
// have cut the index short), so a search of unchanged data costs no count. A difference, or a
// count that fails, is name_trigrams_failed.
bool name_trigrams_usable(Conn& conn);
// How many times this process began to drop or rebuild the index of `db`'s file: read before
// name_trigrams_usable, then handed to name_trigrams_still_usable.
std::uint64_t name_trigrams_rebuilds(SQLite::Database& db);
// After a search read the index: false when a failure of it is known, or a rebuild or a drop
// began since `rebuilds` was read (what it read may have been the emptied or half-filled index,
// even when that rebuild is done by now).
bool name_trigrams_still_usable(SQLite::Database& db, std::uint64_t rebuilds);

// For db::Stmt: `st` is a write whose first step failed with a corruption error or a constraint
// failure without a kind (`why`), as FTS5 reports a damaged segment or structure record;
// `changes_in_transaction` the connection's changed rows before it when a transaction was open.
// When the index exists and the write succeeds without it, the index is dropped in the write's
// own transaction (or in one with the write), the write runs without it and the index is rebuilt
// on the background thread of the connection's pool; the write's new step result is returned.
// An index another connection dropped meanwhile is not there to drop: the write just runs again.
// A failure of the index ends the transaction it happens in: one a Tx began is begun again for
// the write, its earlier writes run again (db::TxStart), and it goes on as if nothing happened;
// when they are not all known the write is not run again, but an index FTS5's own check finds
// damaged is dropped (and rebuilt in the background) so that the next attempt passes. Otherwise
// nothing changes and the answer is 0: the damage lies elsewhere, or cannot be stepped past, and
// is the caller's to report. FTS5 writes a statement's terms when the statement ends (its
// savepoint released, or the commit of a statement on its own), so damage fails the statement
// that met it: a Tx's COMMIT has nothing of the index left to write.
int step_past_damaged_name_index(SQLite::Database& db, sqlite3_stmt* st,
                                 std::optional<std::int64_t> changes_in_transaction, std::string_view why);

// For db::Stmt: the statement `sql` failed to prepare or to run with SQLITE_ERROR (`rc`) and
// `why`, which names the index while `sql` does not: a trigger met the index's table gone, as
// after another program's DROP TABLE name_trigrams, and would fail every write that fires it.
// What is left of the index is dropped (in the write's transaction when one is open, else in one
// of its own), the index is rebuilt on the background thread of the connection's pool (at once
// outside a pool and a transaction), and the answer is true: prepare and run the write again.
// False, with nothing changed, when the index's table is there (the failure is another's) or the
// drop fails.
bool drop_index_missing_its_table(SQLite::Database& db, std::string_view sql, int rc, std::string_view why);

// For db::Tx, once a transaction has written more than it keeps to run again: a failure of the
// index from here on would fail the whole transaction. FTS5's own check runs now, in the
// transaction; an index it finds damaged is dropped in it (and rebuilt in the background), so
// nothing of the index can fail the rest.
void settle_name_index_before_unkept_writes(SQLite::Database& db);

}  // namespace drelva::db
