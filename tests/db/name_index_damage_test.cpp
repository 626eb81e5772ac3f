// The name index (db/derived.h) damaged with SQLite while the application is stopped, as a disk
// or a hand repair leaves it. Each start serves, a name search through the route finds the page,
// and a second start finds the index whole (nothing is rebuilt twice). Damage the open's checks
// may miss fails no write, and name search keeps answering as a scan of the rows would. So does
// damage made by another connection while the application runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/derived.h"
#include "db/pool.h"
#include "domain/search.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "support/name_index.h"
#include "support/process.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::call_api;
using test::occurrences;
using test::created_id;
using test::GuestFolder;
using test::start_with_folder;

// Whether the name search for `text` (three characters or more: the index answers) lists `page`
// by its name.
bool finds_page(int port, const std::string& token, const std::string& text, const std::string& page) {
  auto reply = call_api(port, "GET", "/api/search/texts?q=" + text, token);
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return false;
  for (const auto& hit : reply.json())
    if (hit["result_type"] == "page_name" && hit["page_id"] == page) return true;
  return false;
}

// A test server with a guest signed in and a folder "Coast" made.
struct Served {
  test::TestServer srv;
  std::string token = srv.guest_token();
  int port = static_cast<int>(srv.port());
  fs::path file = srv.pool().path();
  std::string folder = created_id(call_api(port, "POST", "/api/folders", token, {{"name", "Coast"}}));
};

// The stopped application's file put back as it was, then damaged with `damage`.
void damage_afresh(const fs::path& pristine, const fs::path& file, const char* damage) {
  fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.exec(damage);
}

TEST(NameIndexDamage, EachStartServesAndFindsThePageAndTheSecondFindsTheIndexWhole) {
  test::RunningApp app;
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "warn"));
  int port = started.port;
  const std::string token = started.token;
  const std::string folder = started.folder;
  auto page = created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", "Lighthouse keeper"}}));
  for (const char* name : {"Harbour", "Tide table", "Buoys and beacons"})
    created_id(call_api(port, "POST", "/api/pages/" + page + "/widgets", token, {{"name", name}, {"widget_type", "text"}}));
  ASSERT_TRUE(finds_page(port, token, "lighthouse", page));
  app.stop();

  const fs::path file = app.data() / "data.db";
  const fs::path pristine = app.home.path() / "pristine.db";
  ASSERT_FALSE(fs::exists(file.string() + "-wal")) << "the stop left a log to copy too";
  fs::copy_file(file, pristine);

  struct Case {
    const char* what;
    const char* damage;
    const char* text;  // what finds the page afterwards
  } cases[] = {
      {"segments deleted", "DELETE FROM name_trigrams_data WHERE id > 10", "lighthouse"},
      {"segments deleted and a trigger missing",
       "DELETE FROM name_trigrams_data WHERE id > 10; DROP TRIGGER name_trigrams_widget_insert", "lighthouse"},
      {"segments emptied", "UPDATE name_trigrams_data SET block = zeroblob(length(block)) WHERE id > 10",
       "lighthouse"},
      {"every blob overwritten",
       "UPDATE name_trigrams_data SET block = CAST(printf('%.*c', length(block), 'x') AS BLOB)", "lighthouse"},
      {"a trigger dropped and the page renamed meanwhile",
       "DROP TRIGGER name_trigrams_page_update; UPDATE pages SET name = 'Foghorn station'", "foghorn"},
      {"the config table dropped", "DROP TABLE name_trigrams_config", "lighthouse"},
      {"a plain table in its place", "DROP TABLE name_trigrams; CREATE TABLE name_trigrams (name, address)",
       "lighthouse"},
      {"a trigger this build does not make",
       "CREATE TRIGGER name_trigrams_page_touch AFTER UPDATE ON pages BEGIN SELECT 1; END", "lighthouse"},
      {"the averages record deleted", "DELETE FROM name_trigrams_data WHERE id = 1", "lighthouse"},
      {"a trigger of the right name with another body",
       "DROP TRIGGER name_trigrams_tag_delete; CREATE TRIGGER name_trigrams_tag_delete AFTER DELETE ON tags BEGIN "
       "SELECT 1; END",
       "lighthouse"},
      {"as many junk rows in place of its own",
       "DELETE FROM name_trigrams; INSERT INTO name_trigrams (rowid, name) SELECT 1000000 + row_number() OVER (), "
       "'junk' FROM (SELECT rowid FROM pages UNION ALL SELECT rowid FROM widgets UNION ALL SELECT rowid FROM tags)",
       "lighthouse"},
      // Too short for a lookup by its trigrams: only the missing row tells.
      {"the row of a name under three characters missing, a junk row in its place",
       "UPDATE pages SET name = 'Ab'; DELETE FROM name_trigrams WHERE rowid = (SELECT rowid * 4 FROM pages); "
       "INSERT INTO name_trigrams (rowid, name) VALUES (1000003, 'Ab')",
       "Ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    damage_afresh(pristine, file, c.damage);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "first start" : "second start");
      port = app.launch();
      ASSERT_NE(port, 0) << app.process->stdout_text() << app.process->stderr_text();
      EXPECT_TRUE(finds_page(port, token, c.text, page));
      // The first open found the damage and rebuilt the index, and the search did not meet it:
      // one line about the index, then none.
      auto log = app.process->stdout_text() + app.process->stderr_text();
      EXPECT_EQ(occurrences(log, "the name index of"), start == 1 ? 1u : 0u) << log;
      if (start == 1) {
        EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
      }
      app.stop();
    }
    // Whole by FTS5's own check, and answering.
    try {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      db.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')");
      EXPECT_EQ(db.execAndGet("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH 'table'").getInt(), 1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The pages whose name holds `text`: by the name search, and by LIKE over the rows.
std::set<std::string> searched_pages(int port, const std::string& token, const std::string& text) {
  std::set<std::string> pages;
  auto reply = call_api(port, "GET", "/api/search/texts?limit=1000&q=" + text, token);
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return pages;
  for (const auto& hit : reply.json())
    if (hit["result_type"] == "page_name") pages.insert(hit["page_id"].get<std::string>());
  return pages;
}

std::set<std::string> pages_like(const fs::path& file, const std::string& text) {
  std::set<std::string> pages;
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT id FROM pages WHERE name LIKE '%' || ? || '%'");
  st.bind(1, text);
  while (st.executeStep()) pages.insert(st.getColumn(0).getString());
  return pages;
}

TEST(NameIndexDamage, WritesAnswerAndNameSearchMatchesTheRowsPastAZeroedBlockOrJunkRows) {
  test::RunningApp app;
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "warn"));
  int port = started.port;
  const std::string token = started.token;
  const std::string folder = started.folder;
  // One write each, as a user makes them: the index gathers many segments.
  std::vector<std::string> pages;
  for (int i = 0; i < 60; ++i)
    pages.push_back(created_id(
        call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", fmt::format("Lighthouse {}", i)}})));
  app.stop();

  const fs::path file = app.data() / "data.db";
  const fs::path pristine = app.home.path() / "pristine.db";
  ASSERT_FALSE(fs::exists(file.string() + "-wal")) << "the stop left a log to copy too";
  fs::copy_file(file, pristine);

  struct Case {
    const char* what;
    const char* damage;
  } cases[] = {
      {"one segment block zeroed",
       "UPDATE name_trigrams_data SET block = zeroblob(length(block)) WHERE id = (SELECT max(id) FROM "
       "name_trigrams_data)"},
      {"as many junk rows in place of its own",
       "DELETE FROM name_trigrams; INSERT INTO name_trigrams (rowid, name) SELECT 1000000 + row_number() OVER (), "
       "'junk lighthouse' FROM (SELECT rowid FROM pages UNION ALL SELECT rowid FROM widgets UNION ALL SELECT rowid "
       "FROM tags)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    damage_afresh(pristine, file, c.damage);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "first start" : "second start");
      port = app.launch();
      ASSERT_NE(port, 0) << app.process->stdout_text() << app.process->stderr_text();
      for (int i = 0; i < 30; ++i) {
        auto made = call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                         {{"name", fmt::format("Harbour {} {}", start, i)}});
        EXPECT_EQ(made.status / 100, 2) << made.body;
        auto renamed = call_api(port, "PUT", "/api/pages/" + pages[static_cast<size_t>((start - 1) * 30 + i)], token,
                            {{"name", fmt::format("Foghorn {} {}", start, i)}});
        EXPECT_EQ(renamed.status / 100, 2) << renamed.body;
      }
      for (const char* text : {"harbour", "foghorn", "lighthouse"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(searched_pages(port, token, text), pages_like(file, text));
      }
      // Whatever the damage left, the index is whole again before long.
      EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)))
          << app.process->stdout_text();
      app.stop();
    }
  }
}

// Damage made while the application runs: between rounds of writes from eight clients at once,
// another connection zeroes a block of the index - the newest segment's, met where FTS5 merges it
// ("database disk image is malformed"), or the structure record, met by the first write ("constraint
// failed"). Every write answers 200 and is stored once; the index is built again without a restart
// or a search, and the name search finds what the rows hold.
TEST(NameIndexDamage, WritesFromManyClientsAnswerPastBlocksAnotherConnectionZeroesBetweenThem) {
  const Served served;
  const auto& [srv, token, port, file, folder] = served;
  constexpr int kWriters = 8, kOwnPages = 4, kRounds = 12, kWritesPerRound = 9;
  std::vector<std::string> pages;
  std::map<std::string, std::string> page_names;  // what each page was last named by a write answered 200
  for (int i = 0; i < kWriters * kOwnPages; ++i) {
    const std::string name = fmt::format("Lighthouse {}", i);
    pages.push_back(created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", name}})));
    page_names[pages.back()] = name;
  }

  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::string, std::string> widget_names;
  // A page made, a page of the writer's own renamed, a widget made, in turn: the writer's last
  // answer for a page is what it holds.
  auto write = [&](int w, int i) {
    const std::string name = fmt::format("{}-{}-{}", i % 3 == 0 ? "Harbour" : i % 3 == 1 ? "Foghorn" : "Quay", w, i);
    std::string id;
    test::TestResponse reply;
    if (i % 3 == 0) {
      reply = call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", name}});
    } else if (i % 3 == 1) {
      id = pages[static_cast<size_t>(w * kOwnPages + i / 3 % kOwnPages)];
      reply = call_api(port, "PUT", "/api/pages/" + id, token, {{"name", name}});
    } else {
      reply = call_api(port, "POST", "/api/pages/" + pages[static_cast<size_t>(w * kOwnPages)] + "/widgets", token,
                   {{"name", name}, {"widget_type", "text"}});
    }
    std::lock_guard lock(mutex);
    if (reply.status != 200) failures.push_back(fmt::format("{} {}: {}", reply.status, name, reply.body));
    else if (i % 3 == 0) page_names[reply.json()["id"].get<std::string>()] = name;
    else if (i % 3 == 1) page_names[id] = name;
    else widget_names[reply.json()["id"].get<std::string>()] = name;
  };

  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA busy_timeout = 5000");
  // The last round's damage is the structure record's, which a write always meets.
  const char* damages[] = {
      "UPDATE name_trigrams_data SET block = zeroblob(length(block)) WHERE id = (SELECT max(id) FROM "
      "name_trigrams_data)",
      "UPDATE name_trigrams_data SET block = zeroblob(length(block)) WHERE id = 10"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Dropped by a write of the round before, the index is back once its rebuild is done.
    ASSERT_TRUE(test::eventually(
        [&] { return raw.execAndGet("SELECT count(*) FROM sqlite_schema WHERE name = 'name_trigrams'").getInt() == 1; },
        std::chrono::seconds(60)));
    ASSERT_EQ(raw.exec(damages[round % 2]), 1);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int k = 0; k < kWritesPerRound; ++k) write(w, round * kWritesPerRound + k);
      });
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

  SQLite::Statement page(raw, "SELECT name FROM pages WHERE id = ?");
  for (const auto& [id, name] : page_names) {
    page.bind(1, id);
    EXPECT_TRUE(page.executeStep() && page.getColumn(0).getString() == name) << name;
    page.reset();
  }
  SQLite::Statement widget(raw, "SELECT name FROM widgets WHERE id = ?");
  for (const auto& [id, name] : widget_names) {
    widget.bind(1, id);
    EXPECT_TRUE(widget.executeStep() && widget.getColumn(0).getString() == name) << name;
    widget.reset();
  }
  // Once each: a write run again after its first try had been kept would show twice.
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pages").getInt64(), static_cast<std::int64_t>(page_names.size()));
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM widgets WHERE name LIKE 'Quay-%'").getInt64(),
            static_cast<std::int64_t>(widget_names.size()));

  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
  for (const char* text : {"harbour-3-", "foghorn-5-", "lighthouse"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(searched_pages(port, token, text), pages_like(file, text));
    // From the index: it holds every name.
    EXPECT_EQ(raw.execAndGet(fmt::format("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH '\"{}\"'", text))
                  .getInt64(),
              raw.execAndGet(fmt::format("SELECT (SELECT count(*) FROM pages WHERE name LIKE '%{0}%') + "
                                         "(SELECT count(*) FROM widgets WHERE name LIKE '%{0}%')",
                                         text))
                  .getInt64());
  }
}

// The index emptied by another connection while the application runs fails no query, it just
// holds no names: a search that finds none sees the index's rows fall short of the names it
// describes, answers from the rows, and has the index built again.
TEST(NameIndexDamage, ASearchPastAnIndexEmptiedWhileTheApplicationRunsFindsTheNamesAndHasItBuiltAgain) {
  const Served served;
  const auto& [srv, token, port, file, folder] = served;
  for (int i = 0; i < 5; ++i)
    created_id(
        call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", fmt::format("Lighthouse {}", i)}}));
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA busy_timeout = 5000");
  raw.exec("DELETE FROM name_trigrams");

  const auto found = searched_pages(port, token, "lighthouse");
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(found, pages_like(file, "lighthouse"));
  // Built again without a restart: the index finds them itself.
  EXPECT_TRUE(test::eventually(
      [&] {
        return raw.execAndGet("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH 'lighthouse'").getInt() == 5;
      },
      std::chrono::seconds(60)));
}

// Another program drops the index's table while the application runs (its triggers stay and name
// the table), and writers from four clients go on at once: every write answers 200 before any
// search has run, and is stored; the index is built again, and the name search finds what the
// rows hold. Three times, each once the index is back.
TEST(NameIndexDamage, WritesAnswerPastTheIndexTableAnotherProgramDrops) {
  test::RunningApp app;
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "warn"));
  const int port = started.port;
  const std::string& token = started.token;
  const std::string& folder = started.folder;
  const fs::path file = app.data() / "data.db";
  constexpr int kWriters = 4, kWrites = 12;
  std::vector<std::string> pages;
  for (int w = 0; w < kWriters; ++w)
    pages.push_back(created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                                     {{"name", fmt::format("Lighthouse {}", w)}})));
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA busy_timeout = 5000");
  std::mutex mutex;
  std::vector<std::string> failures;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
    raw.exec("DROP TABLE name_trigrams");
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWrites; ++i) {
          const std::string name = fmt::format("{} {} {} {}", i % 3 == 0 ? "Harbour" : i % 3 == 1 ? "Foghorn" : "Quay",
                                               round, w, i);
          test::TestResponse reply;
          if (i % 3 == 0)
            reply = call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", name}});
          else if (i % 3 == 1)
            reply = call_api(port, "PUT", "/api/pages/" + pages[static_cast<size_t>(w)], token, {{"name", name}});
          else
            reply = call_api(port, "POST", "/api/pages/" + pages[static_cast<size_t>(w)] + "/widgets", token,
                             {{"name", name}, {"widget_type", "text"}});
          if (reply.status != 200) {
            std::lock_guard lock(mutex);
            failures.push_back(fmt::format("{} {}: {}", reply.status, name, reply.body));
          }
        }
      });
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM pages WHERE name LIKE 'Harbour %'").getInt(), 3 * kWriters * 4);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM widgets WHERE name LIKE 'Quay %'").getInt(), 3 * kWriters * 4);
  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
  for (const char* text : {"harbour", "foghorn", "lighthouse"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(searched_pages(port, token, text), pages_like(file, text));
  }
}

// A rebuild that begins after a search found the index usable, while the search reads it: the
// search answers from the rows, as a scan does, not from the emptied index. Between the check and
// the read (the search's hook), the index is emptied as a rebuild's first step empties it, and
// the rebuild is begun; it waits behind a job the test holds on the pool's thread, so the
// index stays empty while it is read.
TEST(NameIndexDamage, ASearchReadingTheIndexAsARebuildBeginsAnswersFromTheRows) {
  const Served served;
  const auto& [srv, token, port, file, folder] = served;
  for (int i = 0; i < 20; ++i)
    created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                     {{"name", fmt::format("Lighthouse {}", i)}}));
  ASSERT_EQ(searched_pages(port, token, "lighthouse").size(), 20u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  search_detail::set_name_index_read_hook([&](SQLite::Database& db) {
    if (reads++ != 0) return;
    db::Pool::of(db)->run_in_background("held by the test", [released](std::stop_token, SQLite::Database&) {
      released.wait();
    });
    db.exec("DELETE FROM name_trigrams");
    db::name_trigrams_failed(db, "a rebuild begun by the test");
  });
  const auto found = searched_pages(port, token, "lighthouse");
  search_detail::set_name_index_read_hook(nullptr);
  release.set_value();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(found.size(), 20u);
  EXPECT_EQ(found, pages_like(file, "lighthouse"));
  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
  EXPECT_EQ(searched_pages(port, token, "lighthouse"), pages_like(file, "lighthouse"));
}

// Every page whose name holds `text`, by the name search through the route, a page of hits at a time.
std::set<std::string> all_searched_pages(int port, const std::string& token, const std::string& text) {
  std::set<std::string> pages;
  constexpr size_t kLimit = 100;  // the route's most
  for (size_t offset = 0;; offset += kLimit) {
    auto reply = call_api(port, "GET", fmt::format("/api/search/texts?limit={}&offset={}&q={}", kLimit, offset, text), token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return pages;
    for (const auto& hit : reply.json())
      if (hit["result_type"] == "page_name") pages.insert(hit["page_id"].get<std::string>());
    if (reply.json().size() < kLimit) return pages;
  }
}

// Another program deletes part of the index's rows while the application runs: the index fails
// no query and still finds names, just not all of them. The next search notices (the file
// changed, the counts differ), answers every page and has the index rebuilt - in steps, while
// writes from several clients go on and keep their names in it - and a cut after the rebuild is
// noticed again.
TEST(NameIndexDamage, AnIndexCutShortByAnotherProgramIsNoticedByTheNextSearch) {
  const Served served;
  const auto& [srv, token, port, file, folder] = served;
  for (int i = 0; i < 300; ++i)
    created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", fmt::format("Page {}", i)}}));
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA busy_timeout = 5000");
  // More pages than one step of a rebuild copies, added by that program too.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
      "SELECT lower(hex(randomblob(16))), p.folder_id, 'Quay ' || n.i, p.creator_id, p.created_at, p.updated_at "
      "FROM n, (SELECT * FROM pages LIMIT 1) p");
  ASSERT_EQ(all_searched_pages(port, token, "page%201").size(), 111u);

  for (int cut = 1; cut <= 2; ++cut) {
    SCOPED_TRACE(fmt::format("cut {}", cut));
    raw.exec("DELETE FROM name_trigrams WHERE rowid IN (SELECT rowid FROM name_trigrams LIMIT 150)");
    EXPECT_EQ(all_searched_pages(port, token, "page%201"), pages_like(file, "page 1"));

    std::mutex mutex;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
          for (int i = 0; i < 15; ++i) {
            auto reply = call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                              {{"name", fmt::format("Harbour {} {} {}", cut, w, i)}});
            if (reply.status != 200) {
              std::lock_guard lock(mutex);
              failures.push_back(fmt::format("{}: {}", reply.status, reply.body));
            }
          }
        });
      EXPECT_EQ(all_searched_pages(port, token, "quay%2049"), pages_like(file, "quay 49"));
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    for (const char* text : {"page 1", "harbour", "quay 49"}) {
      SCOPED_TRACE(text);
      std::string query;
      for (char c : std::string_view(text)) query += c == ' ' ? std::string("%20") : std::string(1, c);
      EXPECT_EQ(all_searched_pages(port, token, query), pages_like(file, text));
      // Whole again without a restart: the index itself holds every name.
      EXPECT_TRUE(test::eventually(
          [&] {
            return raw.execAndGet(fmt::format("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH '\"{}\"'",
                                              text))
                       .getInt64() == static_cast<std::int64_t>(pages_like(file, text).size());
          },
          std::chrono::seconds(60)))
          << text;
    }
  }
  // The rebuild fills the index in steps: whole once it is done.
  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file); }, std::chrono::seconds(60)));
}

// Whether the index holds each page's name under the page's rowid.
bool holds_every_page(SQLite::Database& raw) {
  return raw.execAndGet("SELECT (SELECT count(*) FROM pages p JOIN name_trigrams_content c ON c.id = p.rowid * 4 AND "
                        "c.c0 = p.name) = (SELECT count(*) FROM pages)")
             .getInt() == 1;
}

// Another program damages the index while the application runs and keeps its row count: rows
// deleted and as many junk rows added, or names changed inside it. No query fails and the counts
// agree, so no search can tell; the watch of the index (here every 200 ms) checks it against its
// rows once the file changed and has it rebuilt, without a restart: the name search then finds
// every page again, and the log says why.
TEST(NameIndexDamage, DamageKeepingTheIndexCountIsFoundWithoutARestart) {
  test::RunningApp app;
  app.extra["DRELVA_NAME_INDEX_CHECK_MS"] = "200";
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "warn"));
  const int port = started.port;
  const std::string& token = started.token;
  const fs::path file = app.data() / "data.db";
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  raw.exec("PRAGMA busy_timeout = 5000");
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
      "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
      "SELECT lower(hex(randomblob(16))), f.id, 'Page ' || n.i, u.id, 'now', 'now' "
      "FROM n, (SELECT id FROM folders LIMIT 1) f, (SELECT id FROM users LIMIT 1) u");
  ASSERT_EQ(all_searched_pages(port, token, "page%201").size(), 111u);

  // The index rows of "Page 1..." pages the open's check does not read (it reads the pages at
  // eight points spread over their rowids), so only a check of every name finds the damage.
  const std::string unsampled =
      "SELECT rowid * 4 FROM pages WHERE name LIKE 'Page 1%' AND rowid NOT IN (WITH RECURSIVE s(i) AS (SELECT 0 "
      "UNION ALL SELECT i + 1 FROM s WHERE i < 7), b AS (SELECT min(rowid) AS lo, max(rowid) - min(rowid) AS span "
      "FROM pages) SELECT (SELECT min(p.rowid) FROM pages p WHERE p.rowid >= b.lo + b.span / 8 * s.i + b.span % 8 * "
      "s.i / 8) FROM b, s)";
  struct Case {
    const char* what;
    std::string damage;
  } cases[] = {
      {"100 rows deleted, 100 junk rows added",
       "DELETE FROM name_trigrams WHERE rowid IN (" + unsampled + " LIMIT 100); "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
       "INSERT INTO name_trigrams (rowid, name) SELECT 100000000 + i, 'junk' FROM n"},
      {"names changed inside it",
       "UPDATE name_trigrams SET name = 'Renamed ' || rowid WHERE rowid IN (" + unsampled + " LIMIT 50)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index rebuilt after the case before: it holds every page's name.
    ASSERT_TRUE(test::eventually([&] { return test::name_index_whole(file) && holds_every_page(raw); },
                                 std::chrono::seconds(60)));
    raw.exec(fmt::format("BEGIN; {}; COMMIT", c.damage));
    ASSERT_EQ(raw.execAndGet("SELECT (SELECT count(*) FROM name_trigrams_content) = (SELECT count(*) FROM pages) + "
                             "(SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags)")
                  .getInt(),
              1);
    EXPECT_TRUE(test::eventually(
        [&] { return all_searched_pages(port, token, "page%201") == pages_like(file, "page 1"); },
        std::chrono::seconds(60)));
  }
  EXPECT_TRUE(test::eventually([&] { return test::name_index_whole(file) && holds_every_page(raw); },
                              std::chrono::seconds(60)));
  const std::string log = app.process->stdout_text() + app.process->stderr_text();
  EXPECT_EQ(occurrences(log, "does not hold the names it describes"), 2u) << log;
}

}  // namespace
