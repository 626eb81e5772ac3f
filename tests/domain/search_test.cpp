// The search against the single statement it replaced (kept here as the oracle): on a generated
// workspace, for a table of queries, users, limits and offsets, both give the same hits in the
// same order with the same snippets, for the text search and for the advanced search's
// restriction to a page list. Also the linear snippet function against FTS5's snippet().
#include "domain/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/derived.h"
#include "db/open.h"
#include "db/query.h"
#include "db/search_functions.h"
#include "domain/records.h"
#include "support/name_index.h"
#include "support/process.h"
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

// Names that LIKE's escapes and the two case foldings (LIKE: ASCII only; the trigram index: every
// letter) must get right.
const std::vector<std::string> kOddNames = {"100% done_now", "100 percent done", "O'Brien \"quoted\"",
                                            "Ärger über Straße", "ärger ÜBER strasse", "MiXeD CaSe",
                                            "a_b%c\\d", "ÅngStröm"};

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
    for (const char* t : {"blue", "alpha tag", "omega", "50%_off", "Ärger", "it's \"q\""})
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
          page, p % 3 ? "f1" : "f2", p % 8 == 6 ? kOddNames[p / 8 % kOddNames.size()] : fmt::format("Page {} alpha", p % 7),
          creator, kT,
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
      if (p % 7 == 2)
        sql("INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, $2, $3)", page,
            p % 14 == 2 ? "tag-it's \"q\"" : "tag-Ärger", kT);
      for (int w = 0; w < 4; ++w) {
        std::string id = fmt::format("w-{:03}", widget_no++);
        bool website = w == 3;
        std::optional<std::string> data;
        if (website) {
          switch (p % 4) {
            case 0: data = R"({"url":"https://alpha.example/omega"})"; break;
            case 1: data = R"({"url":42})"; break;
            case 2: data = p % 8 == 2 ? R"({"url":"https://ÄRGER.example/100%_x"})" : "not json"; break;
            default: data = R"({"url":"https://zeta.example"})";
          }
        }
        sql("INSERT INTO widgets (id, page_id, name, widget_type, data, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $6)",
            id, page,
            w == 0   ? std::string("Notes alpha")
            : w == 2 ? kOddNames[widget_no % kOddNames.size()]
                     : fmt::format("Widget {}", widget_no % 5),
            website ? "website" : "text",
            data, kT);
        if (w == 1 && p % 3 == 0)
          sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, 'tag-omega', $2)", id, kT);
        if (w == 2 && p % 5 == 1)
          sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, $3)", id,
              p % 10 == 1 ? "tag-50%_off" : "tag-Ärger", kT);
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
// Three characters or more go through the trigram index, shorter ones through the scan; both
// kinds hold the same awkward characters.
const std::vector<std::string> kQueries = {
    "alpha", "zeta", "omega", "page", "blue", "alpha tag", "example", "widget", "nothing here", "a\"b", "ALPHA",
    "<b>bold</b>", "river", "100%", "0%", "%", "e_n", "_", "_b%", "\\d", "'Br", "O'", "\"quo", "\"", "ärger",
    "ÄRGER", "Är", "über", "ÜBER", "ü", "mixed case", "Xe", "ström", "STRÖM", "ße", "100%_x", "it's"};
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

// The trigram index follows every write to its sources, and a file whose index is missing or
// has lost rows (a build without it, a repair by hand) is made whole at the next open.
TEST(NameIndex, FollowsWritesAndIsRepairedAtOpen) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  const std::vector<std::string> queries = {"alpha", "Ärger", "ärger", "100%", "done", "example", "gone", "tag"};
  auto expect_oracle = [&](const std::shared_ptr<db::Pool>& pool, std::string_view when) {
    auto conn = pool->get();
    for (const auto& text : queries) {
      auto got = build_text_search_sql(*pool, "u", text, std::nullopt, 100, 0);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, oracle(conn->db(), "u", text, std::nullopt, 100, 0)) << when << ": '" << text << "'";
    }
  };
  auto run = [](const std::shared_ptr<db::Pool>& pool, std::string_view statements) {
    auto conn = pool->get();
    auto r = db::exec_script(conn->db(), statements);
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::string seed = fmt::format(
      "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u', 'u', 'x', '{0}');"
      "INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'F', '{0}', '{0}');"
      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES "
      "('p1', 'f', 'alpha page', 'u', '{0}', '{0}'), ('p2', 'f', 'Ärger 100%', 'u', '{0}', '{0}'), "
      "('p3', 'f', 'gone soon', 'u', '{0}', '{0}');"
      "INSERT INTO widgets (id, page_id, name, widget_type, data, created_at, updated_at) VALUES "
      "('w1', 'p1', 'ärger done', 'text', NULL, '{0}', '{0}'), "
      "('w2', 'p1', 'site', 'website', '{{\"url\":\"https://example.org\"}}', '{0}', '{0}'), "
      "('w3', 'p3', 'alpha gone', 'text', NULL, '{0}', '{0}');"
      "INSERT INTO tags (id, name, created_at) VALUES ('t1', 'alpha tag', '{0}'), ('t2', 'gone tag', '{0}');"
      "INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ('p1', 't1', '{0}'), ('p2', 't2', '{0}');"
      "INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ('w1', 't1', '{0}');",
      kT);
  {
    auto pool = db::open_workspace_db(file);
    ASSERT_TRUE(pool) << pool.error().message();
    run(*pool, seed);
    expect_oracle(*pool, "seeded");
    run(*pool,
        "UPDATE pages SET name = 'done 100% now' WHERE id = 'p1';"
        "UPDATE widgets SET name = 'ÄRGER' WHERE id = 'w1';"
        "UPDATE widgets SET data = '{\"url\":\"https://alpha.example\"}' WHERE id = 'w2';"
        "UPDATE tags SET name = 'tag done' WHERE id = 't1';"
        "DELETE FROM pages WHERE id = 'p3';"
        "DELETE FROM tags WHERE id = 't2';");
    expect_oracle(*pool, "after writes");
    // Rows the index lost, as many junk rows in their place so that the counts agree: the search
    // reads the index and misses them until the next open repairs it. (Rows lost without junk in
    // their place are noticed by the next search: NameIndexDamage.)
    run(*pool,
        "DELETE FROM name_trigrams WHERE rowid IN (SELECT rowid FROM name_trigrams LIMIT 2);"
        "INSERT INTO name_trigrams (rowid, name) VALUES (1000001, 'junk'), (1000005, 'junk')");
    auto conn = (*pool)->get();
    bool differs = false;
    for (const auto& text : queries)
      differs = differs || *build_text_search_sql(**pool, "u", text, std::nullopt, 100, 0) !=
                               oracle(conn->db(), "u", text, std::nullopt, 100, 0);
    EXPECT_TRUE(differs) << "the search did not use the index";
  }
  {
    auto pool = db::open_workspace_db(file);
    ASSERT_TRUE(pool) << pool.error().message();
    expect_oracle(*pool, "reopened after losing rows");
    // As a migration that rebuilds `pages` leaves it: the table's triggers gone, the counts still
    // agreeing, a rename unseen.
    run(*pool,
        "DROP TRIGGER name_trigrams_page_insert; DROP TRIGGER name_trigrams_page_update; "
        "DROP TRIGGER name_trigrams_page_delete; UPDATE pages SET name = 'tag Ärger' WHERE id = 'p2';");
  }
  {
    auto pool = db::open_workspace_db(file);
    ASSERT_TRUE(pool) << pool.error().message();
    expect_oracle(*pool, "reopened after a table lost its triggers");
    // As a build without the index leaves the file: no table, no triggers, later writes unseen.
    run(*pool,
        "DROP TABLE name_trigrams; DROP TRIGGER name_trigrams_page_insert; DROP TRIGGER name_trigrams_page_update; "
        "DROP TRIGGER name_trigrams_page_delete; DROP TRIGGER name_trigrams_widget_insert; "
        "DROP TRIGGER name_trigrams_widget_update; DROP TRIGGER name_trigrams_widget_delete; "
        "DROP TRIGGER name_trigrams_tag_insert; DROP TRIGGER name_trigrams_tag_update; "
        "DROP TRIGGER name_trigrams_tag_delete;"
        "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
        "VALUES ('p4', 'f', 'alpha Ärger later', 'u', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');");
  }
  auto pool = db::open_workspace_db(file);
  ASSERT_TRUE(pool) << pool.error().message();
  expect_oracle(*pool, "reopened after a build without the index");
}

// A workspace file with `pages` pages of user "u", each with a widget, and the names the
// queries below look for.
std::shared_ptr<db::Pool> seeded_names(const std::filesystem::path& file, int pages) {
  auto pool = db::open_workspace_db(file);
  EXPECT_TRUE(pool) << pool.error().message();
  if (!pool) return nullptr;
  auto conn = (*pool)->get();
  auto tx = db::Tx::begin(*conn);
  auto run = [&](std::string_view statement, const auto&... args) {
    auto r = db::exec(tx->db(), statement, args...);
    EXPECT_TRUE(r) << r.error().message();
  };
  run("INSERT INTO users (id, username, password_hash, created_at) VALUES ('u', 'u', 'x', $1)", kT);
  run("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'F', $1, $1)", kT);
  for (int i = 0; i < pages; ++i) {
    std::string page = fmt::format("p{}", i);
    run("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, 'f', $2, 'u', $3, $3)",
        page, i == pages / 2 ? std::string("Lighthouse keeper") : fmt::format("Page {} of the harbour", i), kT);
    run("INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) "
        "VALUES ($1, $2, $3, 'text', $4, $4)",
        "w" + page, page, fmt::format("Tide table {}", i), kT);
  }
  EXPECT_TRUE(tx->commit());
  return *pool;
}

const std::vector<std::string> kNameQueries = {"lighthouse", "harbour", "table 7", "Tide"};

void expect_like_oracle(const db::Pool& pool, std::string_view when) {
  auto conn = pool.get();
  ASSERT_TRUE(conn);
  for (const auto& text : kNameQueries) {
    auto got = build_text_search_sql(pool, "u", text, std::nullopt, 100, 0);
    ASSERT_TRUE(got) << when << ": " << got.error().message();
    EXPECT_FALSE(got->empty()) << when << ": '" << text << "'";
    EXPECT_EQ(*got, oracle(conn->db(), "u", text, std::nullopt, 100, 0)) << when << ": '" << text << "'";
  }
}

std::int64_t index_objects(SQLite::Database& db) {
  return db.execAndGet("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'name\\_trigrams%' ESCAPE '\\'").getInt64();
}

// Damage the open did not see (made while the file is open): the search answers from the scan
// with the same hits, and the index is built afresh on the way.
TEST(NameIndex, AFailingIndexQueryFallsBackToTheScanAndIsRebuilt) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  auto pool = seeded_names(file, 200);
  ASSERT_TRUE(pool);
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("UPDATE name_trigrams_data SET block = CAST(printf('%.*c', length(block), 'x') AS BLOB) WHERE id > 10");
  EXPECT_THROW(raw.exec("SELECT * FROM name_trigrams WHERE name_trigrams MATCH 'harbour'"), SQLite::Exception);

  expect_like_oracle(*pool, "the index damaged");
  // Built again on the pool's thread (in steps: whole once every name is back).
  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH 'lighthouse'").getInt(), 1);
  // Damaged again in the same run: still the scan's hits.
  raw.exec("UPDATE name_trigrams_data SET block = CAST(printf('%.*c', length(block), 'x') AS BLOB) WHERE id > 10");
  expect_like_oracle(*pool, "the index damaged again");
}

// A file where the index cannot be built again (here: no room for it) still opens: the index is
// dropped with its triggers, so writes to the names go on, name search scans, and a later open
// with room builds it.
TEST(NameIndex, AnIndexThatCannotBeRebuiltIsDroppedAndTheFileStillOpens) {
  test::TempDir dir;
  const auto file = dir.path() / "data.db";
  ASSERT_TRUE(seeded_names(file, 2000));
  {
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
    // The segments gone and their room given back: a new index no longer fits.
    raw.exec("DELETE FROM name_trigrams_data WHERE id > 10; VACUUM");
    raw.exec("PRAGMA max_page_count = " + std::to_string(raw.execAndGet("PRAGMA page_count").getInt64()));
    auto ensured = db::ensure_derived_schema(raw);
    ASSERT_TRUE(ensured) << ensured.error().message();
    EXPECT_EQ(index_objects(raw), 0);
    raw.exec("PRAGMA max_page_count = 1000000");
    raw.exec("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
             "VALUES ('later', 'f', 'Harbour light, later', 'u', '2024-01-01T00:00:00+00:00', "
             "'2024-01-01T00:00:00+00:00')");
  }
  {
    // A pool that skips the open's schema step: the index is absent.
    auto bare = db::Pool::open(file);
    ASSERT_TRUE(bare) << bare.error().message();
    expect_like_oracle(**bare, "the index dropped");
  }
  auto pool = db::open_workspace_db(file);
  ASSERT_TRUE(pool) << pool.error().message();
  expect_like_oracle(**pool, "reopened with room");
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH 'harbour light'").getInt(), 1);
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
