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
// At open the index table is compared with its sources (row count), and its triggers are checked
// (a source table rebuilt by a migration loses them); on a difference it is emptied and filled
// again in one statement.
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

// Creates the missing derived objects and rebuilds the index table when it disagrees with its
// sources. Runs in its own transaction; a fresh file costs about a millisecond.
Status ensure_derived_schema(SQLite::Database& db);

// Empties and refills the index table (tests use it to repair by hand).
Status rebuild_name_trigrams(SQLite::Database& db);

}  // namespace drelva::db
