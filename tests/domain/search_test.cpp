// The search against the single statement it replaced (kept here as the oracle): on a generated
// workspace, for a table of queries, users, limits and offsets, both give the same hits in the
// same order with the same snippets, for the text search and for the advanced search's
// restriction to a page list. Also the linear snippet function against FTS5's snippet().
#include "domain/search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/query.h"
#include "db/search_functions.h"
#include "domain/records.h"
#include "support/temp_dir.h"
#include "util/ids.h"

namespace drelva {
namespace {

// The statement the search ran before: six branches, each checking access per row.
std::string oracle_statement(bool with_pages) {
  std::string access =
      "EXISTS (SELECT 1 FROM page_effective_access pea WHERE pea.page_id = p.id AND pea.user_id = $2)";
  if (with_pages) access += " AND p.id IN (SELECT value FROM json_each($4))";
  const std::string zero = "CAST(0 AS DOUBLE PRECISION)";
  const std::string like = " LIKE $3 ESCAPE '\\'";
  const std::string url =
      "CASE WHEN json_valid(w.data) THEN CASE WHEN json_type(w.data, '$.url') = 'text' "
      "THEN json_extract(w.data, '$.url') END END";
  std::string text_branch =
      "SELECT 'text' AS result_type, w.id AS widget_id, w.name AS widget_name, w.widget_type AS widget_type, "
      "p.id AS page_id, p.name AS page_name, p.folder_id AS folder_id, "
      "snippet(texts_fts, 0, char(64976), char(64977), '…', 10) AS snippet, NULL AS tag_name, "
      "texts_fts.rank AS rank "
      "FROM texts_fts JOIN texts t ON t.rowid = texts_fts.rowid "
      "JOIN widgets w ON w.id = t.widget_id JOIN pages p ON p.id = w.page_id "
      "WHERE texts_fts MATCH $1 AND " +
      access;
  std::string widget_name_branch =
      "SELECT 'widget_name', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, w.name, NULL, " + zero +
      " FROM widgets w JOIN pages p ON p.id = w.page_id WHERE w.name" + like + " AND " + access;
  std::string page_name_branch = "SELECT 'page_name', NULL, NULL, NULL, p.id, p.name, p.folder_id, p.name, NULL, " +
                                 zero + " FROM pages p WHERE p.name" + like + " AND " + access;
  std::string widget_tag_branch =
      "SELECT 'tag', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, tg.name, tg.name, " + zero +
      " FROM widget_tags wt JOIN tags tg ON tg.id = wt.tag_id JOIN widgets w ON w.id = wt.widget_id "
      "JOIN pages p ON p.id = w.page_id WHERE tg.name" +
      like + " AND " + access;
  std::string page_tag_branch =
      "SELECT 'tag', NULL, NULL, NULL, p.id, p.name, p.folder_id, tg.name, tg.name, " + zero +
      " FROM page_tags pt JOIN tags tg ON tg.id = pt.tag_id JOIN pages p ON p.id = pt.page_id WHERE tg.name" + like +
      " AND " + access;
  std::string website_branch = "SELECT 'website_url', w.id, w.name, w.widget_type, p.id, p.name, p.folder_id, " +
                               url + ", NULL, " + zero +
                               " FROM widgets w JOIN pages p ON p.id = w.page_id WHERE w.widget_type = 'website' AND " +
                               url + like + " AND " + access;
  return "SELECT * FROM (" + text_branch + " UNION ALL " + widget_name_branch + " UNION ALL " + page_name_branch +
         " UNION ALL " + widget_tag_branch + " UNION ALL " + page_tag_branch + " UNION ALL " + website_branch +
         ") AS combined ORDER BY rank ASC, CASE result_type WHEN 'text' THEN 0 WHEN 'widget_name' THEN 1 "
         "WHEN 'page_name' THEN 2 WHEN 'tag' THEN 3 ELSE 4 END, page_name ASC, page_id ASC, widget_id ASC, "
         "tag_name ASC " +
         (with_pages ? std::string("LIMIT $5 OFFSET $6") : std::string("LIMIT $4 OFFSET $5"));
}

std::vector<SearchResult> oracle(SQLite::Database& db, const std::string& user, const std::string& text,
                                 const std::optional<std::vector<std::string>>& pages, int64_t limit, int64_t offset) {
  db::Stmt st(db, oracle_statement(pages.has_value()));
  st.bind(1, search_detail::fts_phrase(text));
  st.bind(2, user);
  st.bind(3, search_detail::like_pattern(text));
  int n = 4;
  if (pages) {
    json ids = json::array();
    for (const auto& id : *pages) ids.push_back(id);
    st.bind(n++, ids.dump());
  }
  st.bind(n++, limit);
  st.bind(n, offset);
  std::vector<SearchResult> out;
  while (st.step()) {
    SearchResult r = read_search_result(st.row());
    if (r.snippet) r.snippet = search_detail::render_snippet(*r.snippet);
    out.push_back(std::move(r));
  }
  return out;
}

constexpr const char* kT = "2024-01-01T00:00:00+00:00";

// Five users (one sees the guest's pages), a team, 40 pages over them with user and team grants,
// public pages and guest pages; texts with a word in every text ("alpha"), a rare one ("zeta"),
// one repeated 1, 2 and 50 times ("omega"), identical texts (equal ranks), markup; widget and page
// names, tags on pages and widgets, website addresses that hold the words.
class SearchEquivalence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto pool = db::open_workspace_db(dir_->path() / "data.db");
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = new std::shared_ptr<db::Pool>(*pool);
    auto conn = (*pool_)->get();
    auto& db = conn->db();
    auto sql = [&](std::string_view s, const auto&... a) {
      auto r = db::exec(db, s, a...);
      ASSERT_TRUE(r) << s << ": " << r.error().message();
    };
    users_ = new std::vector<std::string>();
    auto guest = db::query_one(db, "SELECT id FROM users WHERE username = 'guest'",
                               [](const db::Row& r) { return r.text("id"); });
    ASSERT_TRUE(guest);
    users_->push_back(*guest);
    for (int i = 0; i < 5; ++i) {
      std::string id = fmt::format("user-{}", i);
      sql("INSERT INTO users (id, username, password_hash, created_at, show_guest_pages) VALUES ($1, $2, 'x', $3, $4)",
          id, "u" + std::to_string(i), kT, i == 4 ? 1 : 0);
      users_->push_back(id);
    }
    sql("INSERT INTO teams (id, name, created_at, updated_at) VALUES ('team', 'T', $1, $1)", kT);
    sql("INSERT INTO team_members (team_id, user_id, created_at) VALUES ('team', 'user-2', $1)", kT);
    sql("INSERT INTO team_members (team_id, user_id, created_at) VALUES ('team', 'user-3', $1)", kT);
    sql("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'F', $1, $1)", kT);
    sql("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f2', 'G', $1, $1)", kT);
    for (const char* t : {"blue", "alpha tag", "omega"})
      sql("INSERT INTO tags (id, name, created_at) VALUES ($1, $2, $3)", std::string("tag-") + t, t, kT);

    std::mt19937 rng(7);
    const std::vector<std::string> filler = {"lorem", "ipsum", "dolor", "sit", "amet", "<b>bold</b>", "x&y",
                                             "quartz", "river.", "stone:", "Page"};
    auto words = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += (i ? " " : "") + filler[rng() % filler.size()];
      return s;
    };
    int widget_no = 0;
    for (int p = 0; p < 40; ++p) {
      std::string page = fmt::format("page-{:02}", p);
      std::string creator = (*users_)[p % users_->size()];
      // Names repeat so that page-name ties are broken by id.
      sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, visibility) "
          "VALUES ($1, $2, $3, $4, $5, $5, $6)",
          page, p % 3 ? "f1" : "f2", fmt::format("Page {} alpha", p % 7), creator, kT,
          p % 11 == 5 ? "public" : "private");
      if (p % 4 == 1)
        sql("INSERT INTO page_user_access (page_id, user_id, access_level, created_at, updated_at) "
            "VALUES ($1, 'user-1', 'read', $2, $2)",
            page, kT);
      if (p % 5 == 2)
        sql("INSERT INTO page_team_access (page_id, team_id, access_level, created_at, updated_at) "
            "VALUES ($1, 'team', 'write', $2, $2)",
            page, kT);
      if (p % 6 == 0) sql("INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, 'tag-blue', $2)", page, kT);
      if (p % 9 == 3)
        sql("INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, 'tag-alpha tag', $2)", page, kT);
      for (int w = 0; w < 4; ++w) {
        std::string id = fmt::format("w-{:03}", widget_no++);
        bool website = w == 3;
        std::optional<std::string> data;
        if (website) {
          switch (p % 4) {
            case 0: data = R"({"url":"https://alpha.example/omega"})"; break;
            case 1: data = R"({"url":42})"; break;
            case 2: data = "not json"; break;
            default: data = R"({"url":"https://zeta.example"})";
          }
        }
        sql("INSERT INTO widgets (id, page_id, name, widget_type, data, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $6)",
            id, page, w == 0 ? "Notes alpha" : fmt::format("Widget {}", widget_no % 5), website ? "website" : "text",
            data, kT);
        if (w == 1 && p % 3 == 0)
          sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, 'tag-omega', $2)", id, kT);
        if (website) continue;
        std::string content;
        if (w == 0) content = "alpha " + words(20);            // identical shapes, many equal ranks
        else if (w == 1) content = words(5) + " alpha " + words(200 + p);
        else content = "alpha";
        if (p % 13 == 4 && w == 2) content += " zeta " + words(3);
        if (p == 7 && w == 1) content += " omega " + words(30);
        if (p == 8 && w == 1) content = words(12) + " omega. " + words(40) + " omega " + words(9);
        if (p == 9 && w == 1) {
          content = "alpha";
          for (int k = 0; k < 50; ++k) content += " " + words(k % 7) + " omega";
        }
        if (p == 10 && w == 0) content = "<i>alpha</i> & zeta";
        sql("INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, $2, $3, $3)", id, content, kT);
      }
    }
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete users_;
    delete dir_;
  }

  static test::TempDir* dir_;
  static std::shared_ptr<db::Pool>* pool_;
  static std::vector<std::string>* users_;
};

test::TempDir* SearchEquivalence::dir_ = nullptr;
std::shared_ptr<db::Pool>* SearchEquivalence::pool_ = nullptr;
std::vector<std::string>* SearchEquivalence::users_ = nullptr;

std::string describe(const std::vector<SearchResult>& hits) {
  std::string s;
  for (const auto& h : hits)
    s += fmt::format("  {} {} {} [{}] {}\n", h.result_type, h.page_id, h.widget_id.value_or("-"),
                     h.snippet.value_or("null"), h.rank);
  return s;
}

struct Paging {
  int64_t limit, offset;
};
const std::vector<std::string> kQueries = {"alpha", "zeta", "omega", "page", "blue", "alpha tag", "example",
                                           "widget", "nothing here", "a\"b", "ALPHA", "<b>bold</b>", "river"};
const std::vector<Paging> kPaging = {{20, 0}, {5, 0}, {5, 3}, {7, 10}, {100, 0}, {3, 40}, {10, 95}, {1, 200}};

TEST_F(SearchEquivalence, TextSearchGivesTheOldStatementsHits) {
  auto conn = (*pool_)->get();
  for (const auto& user : *users_)
    for (const auto& text : kQueries)
      for (auto [limit, offset] : kPaging) {
        auto want = oracle(conn->db(), user, text, std::nullopt, limit, offset);
        auto got = build_text_search_sql(**pool_, user, text, std::nullopt, limit, offset);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want) << user << " '" << text << "' limit " << limit << " offset " << offset << "\nwant:\n"
                              << describe(want) << "got:\n"
                              << describe(*got);
      }
}

TEST_F(SearchEquivalence, RestrictedToAPageListGivesTheOldStatementsHits) {
  auto conn = (*pool_)->get();
  // Lists with readable and unreadable pages, an empty one and one with unknown ids.
  std::vector<std::vector<std::string>> lists = {{}, {"nope"}};
  for (int step : {2, 3, 5}) {
    std::vector<std::string> ids;
    for (int p = 0; p < 40; p += step) ids.push_back(fmt::format("page-{:02}", p));
    lists.push_back(ids);
  }
  for (const auto& user : *users_)
    for (const auto& ids : lists)
      for (const auto& text : {"alpha", "zeta", "omega", "page", "blue", "example"})
        for (auto [limit, offset] : {Paging{100, 0}, Paging{5, 2}, Paging{3, 30}}) {
          auto want = oracle(conn->db(), user, text, ids, limit, offset);
          auto got = build_text_search_sql(**pool_, user, text, ids, limit, offset);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, want) << user << " '" << text << "' " << ids.size() << " pages, limit " << limit
                                << " offset " << offset;
        }
}

// The linear snippet against FTS5's on every row of several shapes, repeated matches included.
TEST_F(SearchEquivalence, LinearSnippetMatchesFts5Snippet) {
  auto conn = (*pool_)->get();
  for (const char* text : {"alpha", "omega", "zeta", "lorem ipsum", "river", "stone", "bold"}) {
    auto rows = db::query_all(
        conn->db(),
        "SELECT rowid, drelva_fts_hits(texts_fts) AS hits, snippet(texts_fts, 0, '[', ']', '…', 10) AS a, "
        "drelva_snippet(texts_fts, 0, '[', ']', '…', 10) AS b FROM texts_fts WHERE texts_fts MATCH $1",
        [](const db::Row& r) { return std::tuple(r.i64("rowid"), r.i64("hits"), r.text("a"), r.text("b")); },
        search_detail::fts_phrase(text));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_FALSE(rows->empty()) << text;
    for (const auto& [rowid, hits, a, b] : *rows) EXPECT_EQ(b, a) << text << " row " << rowid << " hits " << hits;
  }
}

}  // namespace
}  // namespace drelva
