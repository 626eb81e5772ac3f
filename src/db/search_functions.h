#pragma once
// Full-text helpers registered on every pooled connection (FTS5 auxiliary functions):
//
//   drelva_fts_hits(texts_fts)
//       the number of phrase matches in the current row;
//   drelva_snippet(texts_fts, column, open, close, ellipsis, tokens)
//       the same fragment as FTS5's snippet() with the same arguments, in time linear in the row.
//
// FTS5's snippet() scores every match against every other one, so one row holding a word
// 100,000 times takes most of a minute. drelva_snippet picks the window by the same scores
// (first match of a phrase 1000, later ones 1, a sentence start +100, the text's start +120,
// the first best window wins) but counts each window's matches by a binary search over the
// sorted matches, and stops reading the text after the window. Search calls snippet() itself
// for rows with few matches and this one beyond (kExactSnippetMatches).
struct sqlite3;

namespace drelva::db {

inline constexpr int kExactSnippetMatches = 64;

// Registers the functions on `db`; false when the connection has no FTS5.
bool register_search_functions(sqlite3* db) noexcept;

}  // namespace drelva::db
