// The name index (db/derived.h) damaged with SQLite while the application is stopped, as a disk
// or a hand repair leaves it. Each start serves, a name search through the route finds the page,
// and a second start finds the index whole (nothing is rebuilt twice). Damage the open's checks
// may miss fails no write, and name search keeps answering as a scan of the rows would.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "support/running_app.h"
#include "support/test_server.h"
#include "support/name_index.h"
#include "support/process.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

std::string body_id(const test::TestResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto body = reply.json();
  return body.contains("id") ? body["id"].get<std::string>() : std::string();
}

test::TestResponse call(int port, const std::string& method, const std::string& target, const std::string& token,
                        const ojson& body = nullptr) {
  test::Headers headers{{"Authorization", "Bearer " + token}};
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  return test::http_request(static_cast<unsigned short>(port), method, target, body.is_null() ? "" : body.dump(),
                            headers);
}

// Whether the name search for `text` (three characters or more: the index answers) lists `page`
// by its name.
bool finds_page(int port, const std::string& token, const std::string& text, const std::string& page) {
  auto reply = call(port, "GET", "/api/search/texts?q=" + text, token);
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return false;
  for (const auto& hit : reply.json())
    if (hit["result_type"] == "page_name" && hit["page_id"] == page) return true;
  return false;
}

// The application started with warnings logged, a guest signed in and a folder "Coast" made.
struct Started {
  int port = 0;
  std::string token, folder;
};
void start_with_folder(test::RunningApp& app, Started& out) {
  app.extra["RUST_LOG"] = "warn";
  app.extra["NO_COLOR"] = "1";
  out.port = app.launch();
  ASSERT_NE(out.port, 0) << app.process->stderr_text();
  auto guest = test::http_request(static_cast<unsigned short>(out.port), "POST", "/api/auth/guest");
  ASSERT_EQ(guest.status, 200) << guest.body;
  out.token = guest.json()["token"];
  out.folder = body_id(call(out.port, "POST", "/api/folders", out.token, {{"name", "Coast"}}));
}

// The stopped application's file put back as it was, then damaged with `damage`.
void damage_afresh(const fs::path& pristine, const fs::path& file, const char* damage) {
  fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  db.exec(damage);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(NameIndexDamage, EachStartServesAndFindsThePageAndTheSecondFindsTheIndexWhole) {
  test::RunningApp app;
  Started started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started));
  int port = started.port;
  const std::string token = started.token;
  const std::string folder = started.folder;
  auto page = body_id(call(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", "Lighthouse keeper"}}));
  for (const char* name : {"Harbour", "Tide table", "Buoys and beacons"})
    body_id(call(port, "POST", "/api/pages/" + page + "/widgets", token, {{"name", name}, {"widget_type", "text"}}));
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
  auto reply = call(port, "GET", "/api/search/texts?limit=1000&q=" + text, token);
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
  Started started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started));
  int port = started.port;
  const std::string token = started.token;
  const std::string folder = started.folder;
  // One write each, as a user makes them: the index gathers many segments.
  std::vector<std::string> pages;
  for (int i = 0; i < 60; ++i)
    pages.push_back(body_id(
        call(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", fmt::format("Lighthouse {}", i)}})));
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
        auto made = call(port, "POST", "/api/folders/" + folder + "/pages", token,
                         {{"name", fmt::format("Harbour {} {}", start, i)}});
        EXPECT_EQ(made.status / 100, 2) << made.body;
        auto renamed = call(port, "PUT", "/api/pages/" + pages[static_cast<size_t>((start - 1) * 30 + i)], token,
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

}  // namespace
