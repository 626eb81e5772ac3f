#pragma once
// Full-text and name search over the pages a user may open, and the advanced search that
// narrows those pages first. Used by the search routes and the MCP search tool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/claims.h"
#include "db/pool.h"
#include "base/error.h"
#include "domain/records.h"
#include "util/json.h"

namespace drelva {

struct AppState;

// Query of GET /api/search/texts.
struct SearchTextsQuery {
  std::optional<std::string> q;
  std::optional<std::string> tag_id;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// Query of GET /api/search/advanced; the two lists are comma-separated texts.
struct AdvancedSearchQuery {
  std::optional<std::string> q;
  std::optional<std::string> tag_ids;
  std::optional<double> min_rating;
  std::optional<std::string> widget_types;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// The user's hits, best first. With a tag id (any text) only that tag's hits, by page name;
// otherwise a blank `q` gives no hits and touches no database. Limit 20 by default, clamped to
// 1..100; a negative offset counts as 0.
Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const std::optional<std::string>& q,
                                               const std::optional<std::string>& tag_id = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::optional<std::int64_t> offset = std::nullopt);
Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const SearchTextsQuery& query);

// The search for `text` (taken literally: one FTS5 phrase, LIKE with escapes) over texts, widget
// and page names, tags and website addresses, optionally restricted to `page_ids`. Hits in the
// order rank, kind (text, widget name, page name, tag, address), page name, page id, widget id,
// tag name; text hits rank below 0, the others 0. Only the rows returned get a snippet, and
// access is checked once per page, so the cost follows the page asked for, not the matches.
// A statement the database refuses is BadRequest "invalid search query: ...", except the name
// index's: a failing index gives way to the scan of every name (same hits) and, the first time
// for its file, is logged and built afresh (db/derived.h).
Result<std::vector<SearchResult>> build_text_search_sql(const db::Pool& pool, std::string_view user_id,
                                                        std::string_view text,
                                                        const std::optional<std::vector<std::string>>& page_ids,
                                                        std::int64_t limit, std::int64_t offset);

// Filters the user's pages by dates, rating, tags and widget kinds; lists them (newest first)
// or, with a non-blank `q`, text-searches them. Limit 100 by default, clamped to 1..200.
Result<std::vector<SearchResult>> advanced_search(const AppState& state, const Claims& claims,
                                                  const AdvancedSearchQuery& query);

// The pieces of the building blocks, exposed for tests and the benchmark.
namespace search_detail {
// `text` as one FTS5 string: quotes doubled, enclosed in quotes.
std::string fts_phrase(std::string_view text);
// `%text%` with backslash, percent and underscore escaped by a backslash.
std::string like_pattern(std::string_view text);
// Whether the name, tag and address hits of `text` come from the trigram index (db/derived.h)
// rather than a scan of every name: three or more characters of valid UTF-8 without a NUL.
bool name_index_answers(std::string_view text);
// Test-only: `hook` runs in every name search that reads the index, on the search's connection,
// after the index was found usable and before it is read (nullptr: nothing runs).
void set_name_index_read_hook(std::function<void(SQLite::Database&)> hook);
void before_name_index_read(SQLite::Database& db);
// HTML-escapes a snippet that carries U+FDD0/U+FDD1 as highlight markers and turns the markers
// into <mark>/</mark>; unbalanced markers are dropped so the fragment is always well formed.
std::string render_snippet(std::string_view raw);
}  // namespace search_detail

// {"result_type", "widget_id", "widget_name", "widget_type", "page_id", "page_name",
//  "folder_id", "snippet", "tag_name", "rank"}, every member always written.
ojson to_json(const SearchResult& r);

}  // namespace drelva
