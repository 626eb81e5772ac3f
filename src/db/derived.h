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
//                   ASCII) never change a result.
//   pages indexes   for the folder tree: the pages in name order without touching the table,
//                   a creator's pages, the public pages.
//
// At open the index is checked: its table and triggers exactly as this build makes them (a source
// table rebuilt by a migration loses its triggers), FTS5's control records, one index row per
// source row, and a sample of the names it holds looked up by their own text (deleted,
// overwritten or emptied segments). FTS5's own integrity check would read the whole index at
// every open (about 100 ms for 110,000 names, against a few milliseconds for all of this). Any
// difference - a damaged index, an ordinary table or another object in its place - drops every
// object holding its names and builds it afresh; so does search when a query of the index fails
// (damage the sample missed). When even that fails, the index is dropped (its triggers would fail
// every write), the file still opens and name search scans the names until a later open builds
// it. Derived data never keeps a workspace closed.
#include <cstdint>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/error.h"

namespace drelva::db {

// name_trigrams.rowid = source rowid * kNameRowKinds + kind.
inline constexpr std::int64_t kNameRowKinds = 4;
inline constexpr std::int64_t kPageNameRow = 0;
inline constexpr std::int64_t kWidgetRow = 1;
inline constexpr std::int64_t kTagNameRow = 2;

inline constexpr const char* kNameTrigramsTable = "name_trigrams";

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

}  // namespace drelva::db
