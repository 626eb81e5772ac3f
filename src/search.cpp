/*
 * Answers text, tag and page-filter searches and shapes each hit for the reply. A text search
 * joins six kinds of match in one UNION statement, while a tag search runs a fixed one. The
 * advanced search first collects the ids of the pages that pass its filters, then lists those
 * pages or hands the ids to the text search. Rows go through read_hit, where the snippet becomes
 * escaped HTML. Access is decided in the SQL through page_effective_access, and the final page
 * listing relies on the filter that ran before it.
 */
#include "search.h"

#include <algorithm>
#include <variant>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include "db/query.h"
#include "state.h"
#include "util/text.h"

namespace drelva {

namespace search_detail {

namespace {
// U+FDD0 and U+FDD1: noncharacters, meant for internal use, so stored text practically never
// holds them; the SQL spells them char(64976) and char(64977).
constexpr std::string_view kMarkOpen = "\xEF\xB7\x90";
// Three bytes long like kMarkOpen: render_snippet compares and skips exactly 3 bytes for either
// marker.
constexpr std::string_view kMarkClose = "\xEF\xB7\x91";
// The two bytes both markers begin with. Other characters begin with them too, so finding them is
// not enough and the third byte decides.
constexpr std::string_view kMarkerLead = "\xEF\xB7";
}  // namespace

// Makes the whole input one FTS5 string, so words such as AND or a star are searched for and not
// read as query syntax. A quote inside is doubled: say "hi" becomes "say ""hi""".
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Builds a pattern that finds the text anywhere in a value. The wildcards and the backslash itself
// are escaped, so 50%_a becomes %50\%\_a%; this works only together with the ESCAPE clause in
// kNameMatch.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Scans once, with `i` as the search position and `start` as the first byte not yet copied. For a,
// open marker, b, close marker it writes a, then the opening tag, b and the closing tag. Text
// without markers is only escaped.
std::string render_snippet(std::string_view raw) {
  // Escape the stored text piece by piece; only the markers FTS5 inserted become tags.
  std::string out;
  bool open = false;
  size_t start = 0;
  // Copies from `start` up to `end` but leaves `start` alone; the loop moves it past the marker
  // afterwards.
  auto flush = [&](size_t end) { out += html_escape(raw.substr(start, end - start)); };
  size_t i = 0;
  while ((i = raw.find(kMarkerLead, i)) != std::string_view::npos) {
    bool opens = raw.substr(i, 3) == kMarkOpen;
    bool closes = raw.substr(i, 3) == kMarkClose;
    if (!opens && !closes) {
      // Another character with the same lead bytes: `start` stays put, so these bytes go out with
      // the next flush.
      i += kMarkerLead.size();
      continue;
    }
    flush(i);
    i += 3;
    start = i;
    // A second open marker or a stray close marker writes nothing, so the tags are never nested or
    // unbalanced.
    if (opens && !open) {
      out += "<mark>";
      open = true;
    } else if (closes && open) {
      out += "</mark>";
      open = false;
    }
  }
  flush(raw.size());
  // Closes a mark that is still open when the text ends.
  if (open) out += "</mark>";
  return out;
}

namespace {
// FTS5's default rank is negative, lower being better, so with an ascending sort these zero rows
// follow the text matches. The cast keeps the column a floating-point number in each branch.
constexpr const char* kZeroRank = "CAST(0 AS DOUBLE PRECISION)";
// Starts with a space because it is appended straight to a column or expression. SQLite's LIKE has
// no escape character unless one is named here.
constexpr const char* kNameMatch = " LIKE $3 ESCAPE '\\'";
// The address of a website widget; data that is not JSON or has no text `url` gives NULL
// instead of failing the whole search.
constexpr const char* kUrl =
    "CASE WHEN json_valid(w.data) THEN CASE WHEN json_type(w.data, '$.url') = 'text' "
    "THEN json_extract(w.data, '$.url') END END";
}  // namespace

// Takes the phrase as $1, the user as $2 and the LIKE pattern as $3. With pages the id array is $4
// and limit and offset are $5 and $6; without, they are $4 and $5. The branches must give the same
// ten columns in the same order, since a UNION pairs them by position and takes the names from the
// first.
std::string text_search_statement(bool with_pages) {
  // Appended to each branch, so each one has to call its pages table `p`.
  std::string access =
      "EXISTS (SELECT 1 FROM page_effective_access pea WHERE pea.page_id = p.id AND pea.user_id = $2)";
  // The ids travel as one JSON array, so their number does not change the statement. An empty
  // array matches no page.
  if (with_pages) access += " AND p.id IN (SELECT value FROM json_each($4))";

  const std::string zero = kZeroRank;
  const std::string url = kUrl;
  // FTS5 marks matches with the two noncharacters; render_snippet turns them into
  // <mark> after escaping, so markup stored in a text never reaches the reply unescaped.
  std::string text_branch =
      "SELECT 'text' AS result_type, w.id AS widget_id, w.name AS widget_name, w.widget_type AS widget_type, "
      "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, "
      "snippet(texts_fts, 0, char(64976), char(64977), '…', 10) AS snippet, NULL AS tag_name, "
      "texts_fts.rank AS rank "
      "FROM texts_fts JOIN texts t ON t.rowid = texts_fts.rowid "
      "JOIN widgets w ON w.id = t.widget_id JOIN pages p ON p.id = w.page_id "
      "WHERE texts_fts MATCH $1 AND " +
      access;
  // UNION ALL keeps a widget that matches in several ways: one whose text and name both match
  // gives two rows, told apart by result_type.
  std::string widget_name_branch =
      "SELECT 'widget_name', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, w.name, NULL, " + zero +
      " FROM widgets w JOIN pages p ON p.id = w.page_id WHERE w.name" + kNameMatch + " AND " + access;
  // A page hit has no widget; the NULLs keep the later columns in their places.
  std::string page_name_branch = "SELECT 'page_name', NULL, NULL, NULL, p.id, p.name, p.folder_id, p.name, NULL, " +
                                 zero + " FROM pages p WHERE p.name" + kNameMatch + " AND " + access;
  // The tag's name fills both snippet and tag_name. A widget with two matching tags gives two
  // rows, which is why the final sort ends with tag_name.
  std::string widget_tag_branch =
      "SELECT 'tag', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, tg.name, tg.name, " + zero +
      " FROM widget_tags wt JOIN tags tg ON tg.id = wt.tag_id JOIN widgets w ON w.id = wt.widget_id "
      "JOIN pages p ON p.id = w.page_id WHERE tg.name" +
      kNameMatch + " AND " + access;
  std::string page_tag_branch =
      "SELECT 'tag', NULL, NULL, NULL, p.id, p.name, p.folder_id, tg.name, tg.name, " + zero +
      " FROM page_tags pt JOIN tags tg ON tg.id = pt.tag_id JOIN pages p ON p.id = pt.page_id WHERE tg.name" +
      kNameMatch + " AND " + access;
  // Where the address expression gives NULL, LIKE gives NULL as well and the row drops out.
  std::string website_branch = "SELECT 'website_url', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, " +
                               url + ", NULL, " + zero +
                               " FROM widgets w JOIN pages p ON p.id = w.page_id WHERE w.widget_type = 'website' AND " +
                               url + kNameMatch + " AND " + access;

  // Equal ranks are ordered by kind, page and widget so that paging never repeats or skips a row.
  return "SELECT * FROM (" + text_branch + " UNION ALL " + widget_name_branch + " UNION ALL " + page_name_branch +
         " UNION ALL " + widget_tag_branch + " UNION ALL " + page_tag_branch + " UNION ALL " + website_branch +
         ") AS combined ORDER BY rank ASC, CASE result_type WHEN 'text' THEN 0 WHEN 'widget_name' THEN 1 "
         "WHEN 'page_name' THEN 2 WHEN 'tag' THEN 3 ELSE 4 END, page_name ASC, page_id ASC, widget_id ASC, "
         "tag_name ASC " +
         (with_pages ? std::string("LIMIT $5 OFFSET $6") : std::string("LIMIT $4 OFFSET $5"));
}

}  // namespace search_detail

namespace {

using search_detail::render_snippet;

// Finds the widgets and pages that carry exactly one given tag. The tag id is both $1 and $3, the
// user both $2 and $4. SQLite sorts NULL first, so a page's own hit comes before those of its
// widgets.
constexpr const char* kTagStatement =
    "SELECT * FROM ("
    "SELECT 'tag' AS result_type, w.id AS widget_id, w.name AS widget_name, w.widget_type AS widget_type, "
    "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, tg.name AS snippet, tg.name AS tag_name, "
    "CAST(0 AS DOUBLE PRECISION) AS rank "
    "FROM widget_tags wt JOIN tags tg ON tg.id = wt.tag_id JOIN widgets w ON w.id = wt.widget_id "
    "JOIN pages p ON p.id = w.page_id WHERE wt.tag_id = $1 "
    "AND EXISTS (SELECT 1 FROM page_effective_access pea WHERE pea.page_id = p.id AND pea.user_id = $2) "
    "UNION ALL "
    "SELECT 'tag', NULL, NULL, NULL, p.id, p.name, p.folder_id, tg.name, tg.name, CAST(0 AS DOUBLE PRECISION) "
    "FROM page_tags pt JOIN tags tg ON tg.id = pt.tag_id JOIN pages p ON p.id = pt.page_id WHERE pt.tag_id = $3 "
    "AND EXISTS (SELECT 1 FROM page_effective_access pea WHERE pea.page_id = p.id AND pea.user_id = $4)"
    ") AS combined ORDER BY page_name ASC, page_id ASC, widget_id ASC LIMIT $5 OFFSET $6";

// The latest time of a page, its widgets and their texts, as an expression for a query that names
// its pages table `p`. SQLite's MAX with several arguments is NULL if one of them is, so COALESCE
// covers pages without widgets or texts.
constexpr const char* kLastModified =
    "MAX(p.updated_at, COALESCE((SELECT MAX(w.updated_at) FROM widgets w WHERE w.page_id = p.id), ''), "
    "COALESCE((SELECT MAX(t.updated_at) FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = p.id), "
    "''))";

// Snippets are HTML fragments: names, tags and addresses are escaped like text snippets.
SearchResult read_hit(const db::Row& r) {
  SearchResult s = read_search_result(r);
  // Plain page hits have no snippet and keep none.
  if (s.snippet) s.snippet = render_snippet(*s.snippet);
  return s;
}

// json_each later reads this array back, with the id as value and its position as key.
std::string ids_json(const std::vector<std::string>& ids) {
  json a = json::array();
  for (const auto& id : ids) a.push_back(id);
  return a.dump();
}

// Comma list: split at every comma, trim each piece, drop empty pieces.
std::vector<std::string> split_list(const std::optional<std::string>& s) {
  std::vector<std::string> out;
  if (!s) return out;
  // A view into the caller's string; pieces are copied when they are added to `out`.
  std::string_view rest = *s;
  while (true) {
    size_t comma = rest.find(',');
    // Without a further comma the position is npos and substr takes all that is left. " a, ,b"
    // gives "a" and "b".
    std::string_view piece = trim_ws(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Runs the text search and collects its hits. No `page_ids` means no restriction to pages, whereas
// an empty list means no page at all. Limit and offset are used as given, so callers bring them
// into range and also turn away blank text.
Result<std::vector<SearchResult>> build_text_search_sql(const db::Pool& pool, std::string_view user_id,
                                                        std::string_view text,
                                                        const std::optional<std::vector<std::string>>& page_ids,
                                                        std::int64_t limit, std::int64_t offset) {
  auto conn = pool.get();
  if (!conn) return fail(conn.error());
  std::string sql = search_detail::text_search_statement(page_ids.has_value());
  std::string phrase = search_detail::fts_phrase(text);
  std::string pattern = search_detail::like_pattern(text);
  std::vector<SearchResult> out;
  try {
    db::Stmt st(conn->db(), sql);
    st.bind(1, phrase);
    st.bind(2, user_id);
    st.bind(3, pattern);
    // The next parameter number: binding the ids moves limit and offset from 4 and 5 to 5 and 6,
    // as in text_search_statement.
    int n = 4;
    if (page_ids) st.bind(n++, ids_json(*page_ids));
    st.bind(n++, limit);
    st.bind(n, offset);
    while (st.step()) out.push_back(read_hit(st.row()));
  } catch (const SQLite::Exception& e) {
    // This handler must stand before the one for std::exception, which SQLite::Exception derives
    // from, or it would never run.
    return fail(AppError::bad_request(fmt::format("invalid search query: {}", e.what())));
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
  return out;
}

// A tag id takes precedence, and `q` is then ignored.
Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const std::optional<std::string>& q,
                                               const std::optional<std::string>& tag_id,
                                               std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // No limit means 20; a limit of 0 becomes 1 and 500 becomes 100. A negative offset becomes 0.
  std::int64_t lim = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
  std::int64_t off = offset ? std::max<std::int64_t>(*offset, 0) : 0;
  if (tag_id) {
    auto conn = state.db->get();
    if (!conn) return fail(conn.error());
    return db::query_all(conn->db(), kTagStatement, read_hit, *tag_id, claims.sub, *tag_id, claims.sub, lim, off);
  }
  // An empty text would give the pattern %%, which matches every name, so blank input returns no
  // hits.
  if (!q || is_blank(*q)) return std::vector<SearchResult>{};
  return build_text_search_sql(*state.db, claims.sub, *q, std::nullopt, lim, off);
}

Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const SearchTextsQuery& query) {
  return search_texts(state, claims, query.q, query.tag_id, query.limit, query.offset);
}

// Works in two steps: the filters pick all matching page ids, then limit and offset apply to the
// final rows. Paging cannot come earlier, because one page can give several text hits or none.
Result<std::vector<SearchResult>> advanced_search(const AppState& state, const Claims& claims,
                                                  const AdvancedSearchQuery& query) {
  std::int64_t lim = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 200) : 100;
  std::int64_t off = query.offset ? std::max<std::int64_t>(*query.offset, 0) : 0;

  using Value = std::variant<std::string, double>;
  // The value at index i belongs to parameter i + 1, so the user comes first as $1. The variant
  // lets the rating be bound as a number and not as text.
  std::vector<Value> values{claims.sub};
  const std::string lm = kLastModified;
  std::string sql = "SELECT p.id, " + lm +
                    " AS last_modified FROM pages p\n"
                    "WHERE EXISTS (SELECT 1 FROM page_effective_access pea WHERE pea.page_id = p.id AND "
                    "pea.user_id = $1)";
  // Stores a value and returns its placeholder, so text and values grow together; the first call
  // returns $2.
  auto next = [&](Value v) {
    values.push_back(std::move(v));
    return fmt::format("${}", values.size());
  };
  if (query.date_from && !query.date_from->empty())
    sql += " AND substr(" + lm + ", 1, 10) >= " + next(*query.date_from);
  // Only the first 10 characters, the date, are compared, so any time on the last day still
  // counts.
  if (query.date_to && !query.date_to->empty()) sql += " AND substr(" + lm + ", 1, 10) <= " + next(*query.date_to);
  // A page without ratings has a NULL average and fails the comparison. A minimum of zero or less
  // adds no condition, which keeps unrated pages.
  if (query.min_rating && *query.min_rating > 0)
    sql += " AND (SELECT CAST(AVG(pr.rating) AS DOUBLE PRECISION) FROM page_ratings pr WHERE pr.page_id = p.id) >= " +
           next(*query.min_rating);
  // Each tag adds its own AND, so a page needs all of them, each on the page itself or on one of
  // its widgets.
  for (auto& tag : split_list(query.tag_ids)) {
    // Kept in a variable because both halves of the condition use the same parameter.
    std::string n = next(tag);
    sql += " AND (EXISTS (SELECT 1 FROM page_tags pt WHERE pt.page_id = p.id AND pt.tag_id = " + n +
           ")\n OR EXISTS (SELECT 1 FROM widget_tags wt JOIN widgets w ON w.id = wt.widget_id WHERE w.page_id = p.id "
           "AND wt.tag_id = " +
           n + "))";
  }
  // A page needs a widget of each listed kind.
  for (auto& kind : split_list(query.widget_types))
    sql += " AND EXISTS (SELECT 1 FROM widgets w WHERE w.page_id = p.id AND w.widget_type = " + next(kind) + ")";
  // Pages of equal time come in id order, so paging is stable.
  sql += " ORDER BY last_modified DESC, p.id ASC";

  std::vector<std::string> ids;
  {
    // The block ends the statement and this connection handle before the next step asks the pool,
    // so one search does not hold two.
    auto conn = state.db->get();
    if (!conn) return fail(conn.error());
    try {
      db::Stmt st(conn->db(), sql);
      for (size_t i = 0; i < values.size(); ++i)
        std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, values[i]);
      while (st.step()) ids.push_back(st.row().text("id"));
    } catch (const std::exception& e) {
      return fail(db::error_from(e));
    }
  }

  // Without words the pages themselves are the result, newest first as the filter left them. An
  // empty id list gives no rows.
  if (!query.q || is_blank(*query.q)) {
    auto conn = state.db->get();
    if (!conn) return fail(conn.error());
    // Joining the id array keeps the filter's order (its key) in one pass over the list.
    return db::query_all(conn->db(),
                         "SELECT 'page' AS result_type, NULL AS widget_id, NULL AS widget_name, NULL AS widget_type, "
                         "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, NULL AS snippet, "
                         "NULL AS tag_name, CAST(0 AS DOUBLE PRECISION) AS rank "
                         "FROM json_each($1) AS ids JOIN pages p ON p.id = ids.value "
                         "ORDER BY ids.key ASC LIMIT $2 OFFSET $3",
                         read_hit, ids_json(ids), lim, off);
  }
  if (ids.empty()) return std::vector<SearchResult>{};
  // With words, the order is that of the text search, by rank, and no longer by time of change.
  return build_text_search_sql(*state.db, claims.sub, *query.q, ids, lim, off);
}

// Missing optional values are written as null, so a reply always has the same ten keys. The
// snippet is already HTML, while the names are sent as stored.
ojson to_json(const SearchResult& r) {
  ojson o = ojson::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  o["result_type"] = r.result_type;
  o["widget_id"] = opt(r.widget_id);
  o["widget_name"] = opt(r.widget_name);
  o["widget_type"] = opt(r.widget_type);
  o["page_id"] = r.page_id;
  o["page_name"] = r.page_name;
  o["folder_id"] = r.folder_id;
  o["snippet"] = opt(r.snippet);
  o["tag_name"] = opt(r.tag_name);
  o["rank"] = r.rank;
  return o;
}

}  // namespace drelva
