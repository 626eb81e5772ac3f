// Names far longer than a user types, through the real executable: the name index holds only
// their first characters, so such a name costs the file about its own size, and a search still
// finds a match anywhere in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/derived.h"

#include "support/name_index.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::call_api;
using test::occurrences;
using test::created_id;
using test::GuestFolder;
using test::start_with_folder;

// `before`, then about 1.9 MB of random letters, then `after`.
std::string long_name(std::mt19937& random, const std::string& before, const std::string& after) {
  std::string name = before + " ";
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int i = 0; i < 1'900'000; ++i) name += static_cast<char>(letter(random));
  return name + " " + after;
}

std::uintmax_t file_bytes(const fs::path& db) {
  std::error_code ec;
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    const auto size = fs::file_size(db.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// The kinds of hits `text` finds of the page `page` or the widget `widget`.
std::set<std::string> hits(int port, const std::string& token, const std::string& text, const std::string& page,
                           const std::string& widget) {
  std::set<std::string> kinds;
  auto reply = call_api(port, "GET", "/api/search/texts?limit=100&q=" + text, token);
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  if (reply.status != 200) return kinds;
  for (const auto& hit : reply.json()) {
    if (hit["result_type"] == "page_name" && hit["page_id"] == page) kinds.insert("page");
    if (hit["result_type"] == "widget_name" && hit["widget_id"] == widget) kinds.insert("widget");
  }
  return kinds;
}

TEST(NameIndexLongNames, ALongNameCostsAboutItsLengthAndIsFoundAnywhereInIt) {
  test::RunningApp app;
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "info"));
  int port = started.port;
  const std::string token = started.token, folder = started.folder;
  const fs::path file = app.data() / "data.db";

  std::mt19937 random(62);
  const std::string first = long_name(random, "Tidewater", "harbourmaster");
  // The page row and the folder tree's index of names each hold the name once, and the log
  // holds what a commit writes until the file takes it: four times the name, and some pages.
  const std::uintmax_t bound = 5 * first.size() + (1 << 20);
  std::uintmax_t before = file_bytes(file);
  const std::string page =
      created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", first}}));
  ASSERT_FALSE(page.empty());
  EXPECT_LE(file_bytes(file) - before, bound) << "made";
  // After it: the open's sample of the pages reads the first one.
  const std::string keeper = created_id(call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                                        {{"name", "Lighthouse keeper"}}));

  const std::string second = long_name(random, "Saltmarsh", "quayside");
  before = file_bytes(file);
  auto renamed = call_api(port, "PUT", "/api/pages/" + page, token, {{"name", second}});
  EXPECT_EQ(renamed.status, 200) << renamed.body.substr(0, 300);
  EXPECT_LE(file_bytes(file) - before, bound) << "renamed";

  before = file_bytes(file);
  const std::string widget = created_id(call_api(port, "POST", "/api/pages/" + keeper + "/widgets", token,
                                        {{"name", long_name(random, "Foghorn", "beaconkeeper")}, {"widget_type", "text"}}));
  EXPECT_LE(file_bytes(file) - before, bound) << "a widget made";

  // Within the part the index holds, past it, and a name it no longer has.
  struct Case {
    const char* text;
    std::set<std::string> found;
  } cases[] = {
      {"saltmarsh", {"page"}},  {"quayside", {"page"}},     {"harbourmaster", {}},
      {"foghorn", {"widget"}}, {"beaconkeeper", {"widget"}}, {"tidewater", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hits(port, token, c.text, page, widget), c.found);
  }
  auto short_names = call_api(port, "GET", "/api/search/texts?q=lighthouse", token);
  ASSERT_EQ(short_names.status, 200);
  ASSERT_EQ(short_names.json().size(), 1u) << short_names.body;
  EXPECT_EQ(short_names.json()[0]["page_id"], keeper);

  // The next start finds the index as this build makes it: nothing about it is logged.
  app.stop();
  port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  EXPECT_EQ(hits(port, token, "quayside", page, widget), std::set<std::string>{"page"});
  const std::string log = app.process->stdout_text() + app.process->stderr_text();
  EXPECT_EQ(log.find("the name index of"), std::string::npos) << log.substr(0, 2000);
}

// A file whose index an earlier build made, holding every name whole (its triggers as that build
// wrote them), has it built again at its first open, logged as that and not as damage; names are
// then held as this build holds them.
TEST(NameIndexLongNames, AnIndexAnEarlierBuildMadeIsBuiltAgainAtTheOpen) {
  test::RunningApp app;
  GuestFolder started;
  ASSERT_NO_FATAL_FAILURE(start_with_folder(app, started, "info"));
  int port = started.port;
  const std::string token = started.token, folder = started.folder;
  app.stop();

  const fs::path file = app.data() / "data.db";
  std::mt19937 random(7);
  const std::string name = long_name(random, "Tidewater", "harbourmaster");
  {
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
    // The earlier triggers: the whole name and address where this build holds their first part.
    auto whole = [](const std::string& value) {
      return std::pair(fmt::format("substr({0}, 1, 256) || CASE WHEN length({0}) > 256 THEN char(64978, 64978, "
                                   "64978) ELSE '' END",
                                   value),
                       value);
    };
    const std::string address = db::website_address_of("new");
    const auto replacements = {whole("new.name"), std::pair(whole("(" + address + ")").first, address)};
    std::vector<std::pair<std::string, std::string>> triggers;
    SQLite::Statement read(raw, "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'name_trigrams%'");
    while (read.executeStep()) triggers.emplace_back(read.getColumn(0).getString(), read.getColumn(1).getString());
    int replaced = 0;
    for (auto& [trigger, sql] : triggers) {
      for (const auto& [now, earlier] : replacements)
        for (size_t at; (at = sql.find(now)) != std::string::npos; ++replaced) sql.replace(at, now.size(), earlier);
      raw.exec("DROP TRIGGER " + trigger);
      raw.exec(sql);
    }
    EXPECT_EQ(replaced, 8);  // a name in each insert and update, an address in the widgets' two
    SQLite::Statement page(raw,
                           "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) SELECT "
                           "lower(hex(randomblob(16))), ?, ?, id, 'now', 'now' FROM users LIMIT 1");
    page.bind(1, folder);
    page.bind(2, name);
    page.exec();
    ASSERT_EQ(raw.execAndGet("SELECT max(length(name)) FROM name_trigrams").getInt64(),
              static_cast<std::int64_t>(name.size()));
  }

  port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  auto found = call_api(port, "GET", "/api/search/texts?q=harbourmaster", token);
  ASSERT_EQ(found.status, 200) << found.body.substr(0, 300);
  EXPECT_EQ(found.json().size(), 1u);
  const std::string log = app.process->stdout_text() + app.process->stderr_text();
  EXPECT_EQ(occurrences(log, "the name index of"), 1u) << log.substr(0, 3000);
  EXPECT_NE(log.find("was made by an earlier build; building it again"), std::string::npos) << log.substr(0, 3000);
  app.stop();
  SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT max(length(name)) FROM name_trigrams").getInt64(), 256 + 3);
}

}  // namespace
