#include "domain/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include "db/derived.h"
#include "db/query.h"
#include "db/search_functions.h"
#include "domain/state.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva {

namespace search_detail {

namespace {
// U+FDD0 and U+FDD1: noncharacters, meant for internal use, so stored text practically never
// holds them; the SQL spells them char(64976) and char(64977).
constexpr std::string_view kMarkOpen = "\xEF\xB7\x90";
constexpr std::string_view kMarkClose = "\xEF\xB7\x91";
constexpr std::string_view kMarkerLead = "\xEF\xB7";
}  // namespace

std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {
std::atomic<bool> g_read_hook_set{false};
std::mutex g_read_hook_mutex;
std::function<void(SQLite::Database&)> g_read_hook;
}  // namespace

void set_name_index_read_hook(std::function<void(SQLite::Database&)> hook) {
  std::lock_guard lock(g_read_hook_mutex);
  g_read_hook = std::move(hook);
  g_read_hook_set.store(static_cast<bool>(g_read_hook), std::memory_order_release);
}

void before_name_index_read(SQLite::Database& db) {
  if (!g_read_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(SQLite::Database&)> hook;
  {
    std::lock_guard lock(g_read_hook_mutex);
    hook = g_read_hook;
  }
  if (hook) hook(db);
}

bool name_index_answers(std::string_view text) {
  // A trigram phrase of fewer than three characters matches nothing; text that is not UTF-8 or
  // holds a NUL is left to LIKE, which compares its bytes.
  return is_valid_utf8(text) && text.find('\0') == std::string_view::npos && utf8_length(text) >= 3;
}

std::string render_snippet(std::string_view raw) {
  // Escape the stored text piece by piece; only the markers FTS5 inserted become tags.
  std::string out;
  bool open = false;
  size_t start = 0;
  auto flush = [&](size_t end) { out += html_escape(raw.substr(start, end - start)); };
  size_t i = 0;
  while ((i = raw.find(kMarkerLead, i)) != std::string_view::npos) {
    bool opens = raw.substr(i, 3) == kMarkOpen;
    bool closes = raw.substr(i, 3) == kMarkClose;
    if (!opens && !closes) {
      i += kMarkerLead.size();
      continue;
    }
    flush(i);
    i += 3;
    start = i;
    if (opens && !open) {
      out += "<mark>";
      open = true;
    } else if (closes && open) {
      out += "</mark>";
      open = false;
    }
  }
  flush(raw.size());
  if (open) out += "</mark>";
  return out;
}

}  // namespace search_detail

namespace {

using search_detail::render_snippet;

constexpr const char* kTagStatement =
    "SELECT * FROM ("
    "SELECT 'tag' AS result_type, w.id AS widget_id, w.name AS widget_name, w.widget_type AS widget_type, "
    "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, tg.name AS snippet, tg.name AS tag_name, "
    "CAST(0 AS DOUBLE PRECISION) AS rank "
    "FROM widget_tags wt JOIN tags tg ON tg.id = wt.tag_id JOIN widgets w ON w.id = wt.widget_id "
    "JOIN pages p ON p.id = w.page_id WHERE wt.tag_id = $1 "
    "AND p.id IN (SELECT page_id FROM page_effective_access WHERE user_id = $2) "
    "UNION ALL "
    "SELECT 'tag', NULL, NULL, NULL, p.id, p.name, p.folder_id, tg.name, tg.name, CAST(0 AS DOUBLE PRECISION) "
    "FROM page_tags pt JOIN tags tg ON tg.id = pt.tag_id JOIN pages p ON p.id = pt.page_id WHERE pt.tag_id = $3 "
    "AND p.id IN (SELECT page_id FROM page_effective_access WHERE user_id = $4)"
    ") AS combined ORDER BY page_name ASC, page_id ASC, widget_id ASC LIMIT $5 OFFSET $6";

constexpr const char* kLastModified =
    "MAX(p.updated_at, COALESCE((SELECT MAX(w.updated_at) FROM widgets w WHERE w.page_id = p.id), ''), "
    "COALESCE((SELECT MAX(t.updated_at) FROM texts t JOIN widgets w ON w.id = t.widget_id WHERE w.page_id = p.id), "
    "''))";

// Snippets are HTML fragments: names, tags and addresses are escaped like text snippets.
SearchResult read_hit(const db::Row& r) {
  SearchResult s = read_search_result(r);
  if (s.snippet) s.snippet = render_snippet(*s.snippet);
  return s;
}

std::string ids_json(const std::vector<std::string>& ids) {
  json a = json::array();
  for (const auto& id : ids) a.push_back(id);
  return a.dump();
}

// Comma list: split at every comma, trim each piece, drop empty pieces.
std::vector<std::string> split_list(const std::optional<std::string>& s) {
  std::vector<std::string> out;
  if (!s) return out;
  std::string_view rest = *s;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = trim_ws(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}


// Which pages the caller may open: one indexed look-up per page (the access view with both
// columns bound pushes them into each of its branches), answers remembered; past kPerPageChecks
// distinct pages, the caller's whole list is read once instead.
class ReadablePages {
 public:
  static constexpr size_t kPerPageChecks = 256;

  ReadablePages(SQLite::Database& db, std::string_view user_id, const std::optional<std::unordered_set<std::string>>& only)
      : db_(db), user_id_(user_id), only_(only) {}

  bool operator()(const std::string& page_id) {  // throws SQLite::Exception
    if (only_ && !only_->contains(page_id)) return false;
    if (all_) return all_->contains(page_id);
    if (auto it = known_.find(page_id); it != known_.end()) return it->second;
    if (known_.size() >= kPerPageChecks) {
      all_.emplace();
      db::Stmt st(db_, "SELECT DISTINCT page_id FROM page_effective_access WHERE user_id = $1");
      st.bind(1, user_id_);
      while (st.step()) all_->insert(st.row().text("page_id"));
      return all_->contains(page_id);
    }
    db::Stmt st(db_, "SELECT 1 FROM page_effective_access WHERE page_id = $1 AND user_id = $2");
    st.bind(1, page_id);
    st.bind(2, user_id_);
    bool readable = st.step();
    known_.emplace(page_id, readable);
    return readable;
  }

 private:
  SQLite::Database& db_;
  std::string user_id_;
  const std::optional<std::unordered_set<std::string>>& only_;
  std::unordered_map<std::string, bool> known_;
  std::optional<std::unordered_set<std::string>> all_;
};

int kind_order(std::string_view kind) {
  if (kind == "text") return 0;
  if (kind == "widget_name") return 1;
  if (kind == "page_name") return 2;
  if (kind == "tag") return 3;
  return 4;
}

// NULL before any text, as SQLite sorts.
int compare_opt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return a->compare(*b);
}

// The order of the search: rank, kind, page name, page id, widget id, tag name (all ascending;
// texts compare bytewise like SQLite's BINARY collation).
bool hit_before(const SearchResult& a, const SearchResult& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (int c = kind_order(a.result_type) - kind_order(b.result_type)) return c < 0;
  if (int c = a.page_name.compare(b.page_name)) return c < 0;
  if (int c = a.page_id.compare(b.page_id)) return c < 0;
  if (int c = compare_opt(a.widget_id, b.widget_id)) return c < 0;
  return compare_opt(a.tag_name, b.tag_name) < 0;
}

// The name, tag and address hits; all rank 0, so after every text hit (a text's rank is
// negative). Few rows match a name, so access is checked per row afterwards. Widget names and
// website addresses come from one pass over the widgets: each matching widget says which of the
// two it matched. Two sources of the same rows: the scan of every name (any pattern), and the
// trigram index's candidates (db/derived.h) checked with the same LIKE, for patterns it can
// answer.
// `widgets`, `pages` and `tags` are the FROM pieces that give each branch its rows: whole tables
// for the scan, the index's candidates joined by rowid for the indexed form.
std::string name_hits_statement(std::string_view prefix, std::string_view widgets, std::string_view pages,
                                std::string_view tags) {
  return fmt::format(
      "{prefix}SELECT result_type, widget_id, widget_name, widget_type, page_id, page_name, folder_id, snippet, "
      "tag_name, name_hit, COALESCE(snippet LIKE $1 ESCAPE '\\', 0) AS address_hit FROM ("
      "SELECT 'widget' AS result_type, w.id AS widget_id, w.name AS widget_name, "
      "w.widget_type AS widget_type, p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, "
      "{address} AS snippet, NULL AS tag_name, w.name LIKE $1 ESCAPE '\\' AS name_hit "
      "FROM {widgets} JOIN pages p ON p.id = w.page_id) WHERE name_hit OR snippet LIKE $1 ESCAPE '\\' "
      "UNION ALL "
      "SELECT 'page_name', NULL, NULL, NULL, p.id, p.name, p.folder_id, p.name, NULL, 0, 0 "
      "FROM {pages} WHERE p.name LIKE $1 ESCAPE '\\' "
      "UNION ALL "
      "SELECT 'tag', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, tg.name, tg.name, 0, 0 "
      "FROM {tags} JOIN widget_tags wt ON wt.tag_id = tg.id JOIN widgets w ON w.id = wt.widget_id "
      "JOIN pages p ON p.id = w.page_id WHERE tg.name LIKE $1 ESCAPE '\\' "
      "UNION ALL "
      "SELECT 'tag', NULL, NULL, NULL, p.id, p.name, p.folder_id, tg.name, tg.name, 0, 0 "
      "FROM {tags} JOIN page_tags pt ON pt.tag_id = tg.id JOIN pages p ON p.id = pt.page_id "
      "WHERE tg.name LIKE $1 ESCAPE '\\'",
      // Data that is not JSON gives no address instead of failing the whole search.
      fmt::arg("prefix", prefix), fmt::arg("address", db::website_address_of("w")), fmt::arg("widgets", widgets),
      fmt::arg("pages", pages), fmt::arg("tags", tags));
}

const std::string kNameHitsStatement = name_hits_statement("", "widgets w", "pages p", "tags tg");

// CROSS JOIN keeps the few candidates as the outer loop, each row then found by its rowid. The
// candidates include every name too long for the index to hold whole (db::name_index_match),
// each checked by its whole text.
const std::string kIndexedNameHitsStatement = name_hits_statement(
    fmt::format("WITH candidates AS MATERIALIZED (SELECT rowid AS id FROM {} WHERE {} MATCH $2) ",
                db::kNameTrigramsTable, db::kNameTrigramsTable),
    fmt::format("candidates c CROSS JOIN widgets w ON w.rowid = c.id / {k} AND c.id % {k} = {kind}",
                fmt::arg("k", db::kNameRowKinds), fmt::arg("kind", db::kWidgetRow)),
    fmt::format("candidates c CROSS JOIN pages p ON p.rowid = c.id / {k} AND c.id % {k} = {kind}",
                fmt::arg("k", db::kNameRowKinds), fmt::arg("kind", db::kPageNameRow)),
    fmt::format("candidates c CROSS JOIN tags tg ON tg.rowid = c.id / {k} AND c.id % {k} = {kind}",
                fmt::arg("k", db::kNameRowKinds), fmt::arg("kind", db::kTagNameRow)));

// Full-text matches best first; ties come in no particular order and are sorted afterwards.
constexpr const char* kRankedStatement = "SELECT rowid, rank FROM texts_fts WHERE texts_fts MATCH $1 ORDER BY rank";
constexpr const char* kTextRowStatement =
    "SELECT w.id AS widget_id, w.name AS widget_name, w.widget_type AS widget_type, p.id AS page_id, "
    "p.name AS page_name, p.folder_id AS folder_id "
    "FROM texts t JOIN widgets w ON w.id = t.widget_id JOIN pages p ON p.id = w.page_id WHERE t.rowid = $1";
// snippet() for rows with few matches; beyond, the linear equivalent (db/search_functions.h).
// FTS5 marks matches with the two noncharacters; render_snippet turns them into <mark> after
// escaping, so markup stored in a text never reaches the reply unescaped.
const std::string kSnippetStatement = fmt::format(
    "SELECT CASE WHEN drelva_fts_hits(texts_fts) <= {} "
    "THEN snippet(texts_fts, 0, char(64976), char(64977), '…', 10) "
    "ELSE drelva_snippet(texts_fts, 0, char(64976), char(64977), '…', 10) END AS snippet "
    "FROM texts_fts WHERE texts_fts MATCH $1 AND rowid = $2",
    db::kExactSnippetMatches);

// Reads the rows of a name hits statement; a widget row gives its name hit, its address hit or
// both. Throws SQLite::Exception.
void read_name_hits(db::Stmt& st, std::vector<SearchResult>& names) {
  while (st.step()) {
    auto r = st.row();
    SearchResult hit;
    hit.result_type = r.text("result_type");
    hit.widget_id = r.opt_text("widget_id");
    hit.widget_name = r.opt_text("widget_name");
    hit.widget_type = r.opt_text("widget_type");
    hit.page_id = r.text("page_id");
    hit.page_name = r.text("page_name");
    hit.folder_id = r.text("folder_id");
    hit.snippet = r.opt_text("snippet");
    hit.tag_name = r.opt_text("tag_name");
    hit.rank = 0;
    if (hit.result_type != "widget") {
      names.push_back(std::move(hit));
      continue;
    }
    bool name_hit = r.boolean("name_hit");
    bool address_hit = r.boolean("address_hit");
    if (name_hit) {
      SearchResult named = hit;
      named.result_type = "widget_name";
      named.snippet = named.widget_name;
      names.push_back(std::move(named));
    }
    if (address_hit) {
      hit.result_type = "website_url";
      names.push_back(std::move(hit));
    }
  }
}

// The name, tag and address hits of `text`, unordered. From the index where it answers and is
// usable (db::name_trigrams_usable: no failure of it known, its row count checked once per change
// to the file); otherwise, or when it fails or begins to be rebuilt while read, from the scan,
// which finds the same hits. Throws SQLite::Exception.
std::vector<SearchResult> name_hits(db::Conn& conn, std::string_view text, const std::string& phrase) {
  SQLite::Database& db = conn.db();
  std::vector<SearchResult> names;
  const std::string pattern = search_detail::like_pattern(text);
  // Before the check: a rebuild that begins after it, while the index is read, moves it on.
  const std::uint64_t rebuilds = db::name_trigrams_rebuilds(db);
  if (search_detail::name_index_answers(text) && db::name_trigrams_usable(conn)) {
    try {
      search_detail::before_name_index_read(db);
      db::Stmt st(db, kIndexedNameHitsStatement);
      st.bind(1, pattern);
      st.bind(2, db::name_index_match(phrase));
      read_name_hits(st, names);
      if (db::name_trigrams_still_usable(db, rebuilds)) return names;
    } catch (const SQLite::Exception& e) {
      db::name_trigrams_failed(db, e.what());
    }
    names.clear();
  }
  db::Stmt st(db, kNameHitsStatement);
  st.bind(1, pattern);
  read_name_hits(st, names);
  return names;
}

struct TextHit {
  std::int64_t rowid;
  SearchResult hit;
};

// The hits of `text` in the search's order, rows [offset, offset + limit): the text hits come
// from the ranked full-text matches, read only until the page (and every match tied with its last
// rank) is known; snippets are made only for the rows returned; the name hits are read only when
// the text hits do not fill the page. Throws SQLite::Exception.
std::vector<SearchResult> ranked_search(db::Conn& conn, std::string_view user_id, std::string_view text,
                                        const std::optional<std::unordered_set<std::string>>& only, size_t limit,
                                        size_t offset) {
  SQLite::Database& db = conn.db();
  ReadablePages readable(db, user_id, only);
  const std::string phrase = search_detail::fts_phrase(text);
  const size_t wanted = offset + limit;

  std::vector<TextHit> texts;
  bool all_texts = true;  // every matching text was read
  {
    db::Stmt ranked(db, kRankedStatement);
    ranked.bind(1, phrase);
    db::Stmt row(db, kTextRowStatement);
    while (ranked.step()) {
      std::int64_t rowid = sqlite3_column_int64(ranked.raw(), 0);
      double rank = sqlite3_column_double(ranked.raw(), 1);
      if (texts.size() >= wanted && rank != texts.back().hit.rank) {
        all_texts = false;
        break;
      }
      row.bind(1, rowid);
      bool found = row.step();
      SearchResult hit;
      if (found) {
        auto r = row.row();
        hit = SearchResult{"text",           r.opt_text("widget_id"), r.opt_text("widget_name"),
                           r.opt_text("widget_type"), r.text("page_id"), r.text("page_name"),
                           r.text("folder_id"),       std::nullopt,         std::nullopt,
                           rank};
      }
      sqlite3_reset(row.raw());
      if (found && readable(hit.page_id)) texts.push_back(TextHit{rowid, std::move(hit)});
    }
  }
  std::stable_sort(texts.begin(), texts.end(), [](const TextHit& a, const TextHit& b) { return hit_before(a.hit, b.hit); });

  std::vector<SearchResult> out;
  if (offset < texts.size()) {
    db::Stmt snippet(db, kSnippetStatement);
    for (size_t i = offset; i < texts.size() && out.size() < limit; ++i) {
      snippet.bind(1, phrase);
      snippet.bind(2, texts[i].rowid);
      if (snippet.step()) {
        auto raw = snippet.row().opt_text("snippet");
        texts[i].hit.snippet = raw ? std::optional<std::string>(search_detail::render_snippet(*raw)) : std::nullopt;
      }
      sqlite3_reset(snippet.raw());
      out.push_back(std::move(texts[i].hit));
    }
  }
  if (out.size() >= limit || !all_texts) return out;

  std::vector<SearchResult> names = name_hits(conn, text, phrase);
  std::erase_if(names, [&](const SearchResult& h) { return !readable(h.page_id); });
  std::stable_sort(names.begin(), names.end(), hit_before);
  size_t skip = offset > texts.size() ? offset - texts.size() : 0;
  for (size_t i = skip; i < names.size() && out.size() < limit; ++i) {
    if (names[i].snippet) names[i].snippet = search_detail::render_snippet(*names[i].snippet);
    out.push_back(std::move(names[i]));
  }
  return out;
}

}  // namespace

Result<std::vector<SearchResult>> build_text_search_sql(const db::Pool& pool, std::string_view user_id,
                                                        std::string_view text,
                                                        const std::optional<std::vector<std::string>>& page_ids,
                                                        std::int64_t limit, std::int64_t offset) {
  auto conn = TRY(pool.get());
  std::optional<std::unordered_set<std::string>> only;
  if (page_ids) only.emplace(page_ids->begin(), page_ids->end());
  limit = std::max<std::int64_t>(limit, 0);
  offset = std::max<std::int64_t>(offset, 0);
  try {
    return ranked_search(conn, user_id, text, only, static_cast<size_t>(limit), static_cast<size_t>(offset));
  } catch (const SQLite::Exception& e) {
    if (db::is_out_of_memory(e)) throw std::bad_alloc();
    return fail(AppError::bad_request(fmt::format("invalid search query: {}", e.what())));
  } catch (const std::exception& e) {
    return fail(db::error_from(e));
  }
}

Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const std::optional<std::string>& q,
                                               const std::optional<std::string>& tag_id,
                                               std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  std::int64_t lim = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
  std::int64_t off = offset ? std::max<std::int64_t>(*offset, 0) : 0;
  if (tag_id) {
    auto conn = TRY(state.db->get());
    return db::query_all(conn.db(), kTagStatement, read_hit, *tag_id, claims.sub, *tag_id, claims.sub, lim, off);
  }
  if (!q || is_blank(*q)) return std::vector<SearchResult>{};
  return build_text_search_sql(*state.db, claims.sub, *q, std::nullopt, lim, off);
}

Result<std::vector<SearchResult>> search_texts(const AppState& state, const Claims& claims,
                                               const SearchTextsQuery& query) {
  return search_texts(state, claims, query.q, query.tag_id, query.limit, query.offset);
}

Result<std::vector<SearchResult>> advanced_search(const AppState& state, const Claims& claims,
                                                  const AdvancedSearchQuery& query) {
  std::int64_t lim = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 200) : 100;
  std::int64_t off = query.offset ? std::max<std::int64_t>(*query.offset, 0) : 0;

  using Value = std::variant<std::string, double>;
  std::vector<Value> values{claims.sub};
  const std::string lm = kLastModified;
  // A text query uses the filtered pages as a set: their order, and so each page's last change,
  // is needed only for the plain listing.
  const bool listing = !query.q || is_blank(*query.q);
  std::string sql = (listing ? "SELECT p.id, " + lm + " AS last_modified" : std::string("SELECT p.id")) +
                    " FROM pages p\n"
                    "WHERE p.id IN (SELECT page_id FROM page_effective_access WHERE user_id = $1)";
  auto next = [&](Value v) {
    values.push_back(std::move(v));
    return fmt::format("${}", values.size());
  };
  if (query.date_from && !query.date_from->empty())
    sql += " AND substr(" + lm + ", 1, 10) >= " + next(*query.date_from);
  if (query.date_to && !query.date_to->empty()) sql += " AND substr(" + lm + ", 1, 10) <= " + next(*query.date_to);
  if (query.min_rating && *query.min_rating > 0)
    sql += " AND (SELECT CAST(AVG(pr.rating) AS DOUBLE PRECISION) FROM page_ratings pr WHERE pr.page_id = p.id) >= " +
           next(*query.min_rating);
  for (auto& tag : split_list(query.tag_ids)) {
    std::string n = next(tag);
    sql += " AND (EXISTS (SELECT 1 FROM page_tags pt WHERE pt.page_id = p.id AND pt.tag_id = " + n +
           ")\n OR EXISTS (SELECT 1 FROM widget_tags wt JOIN widgets w ON w.id = wt.widget_id WHERE w.page_id = p.id "
           "AND wt.tag_id = " +
           n + "))";
  }
  for (auto& kind : split_list(query.widget_types))
    sql += " AND EXISTS (SELECT 1 FROM widgets w WHERE w.page_id = p.id AND w.widget_type = " + next(kind) + ")";
  // Pages of equal time come in id order, so paging is stable.
  if (listing) sql += " ORDER BY last_modified DESC, p.id ASC";

  std::vector<std::string> ids;
  {
    auto conn = TRY(state.db->get());
    try {
      db::Stmt st(conn.db(), sql);
      for (size_t i = 0; i < values.size(); ++i)
        std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, values[i]);
      while (st.step()) ids.push_back(st.row().text("id"));
    } catch (const std::exception& e) {
      return fail(db::error_from(e));
    }
  }

  if (listing) {
    auto conn = TRY(state.db->get());
    // Joining the id array keeps the filter's order (its key) in one pass over the list.
    return db::query_all(conn.db(),
                         "SELECT 'page' AS result_type, NULL AS widget_id, NULL AS widget_name, NULL AS widget_type, "
                         "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, NULL AS snippet, "
                         "NULL AS tag_name, CAST(0 AS DOUBLE PRECISION) AS rank "
                         "FROM json_each($1) AS ids JOIN pages p ON p.id = ids.value "
                         "ORDER BY ids.key ASC LIMIT $2 OFFSET $3",
                         read_hit, ids_json(ids), lim, off);
  }
  if (ids.empty()) return std::vector<SearchResult>{};
  return build_text_search_sql(*state.db, claims.sub, *query.q, ids, lim, off);
}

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
