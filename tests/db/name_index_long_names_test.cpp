// Names far longer than a user types, through the real executable: the name index holds only
// their first characters, so such a name costs the file about its own size, and a search still
// finds a match anywhere in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/name_index.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

using test::call_api;

std::string id_of(const test::TestResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  return reply.status == 200 ? reply.json()["id"].get<std::string>() : std::string();
}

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
  app.extra["RUST_LOG"] = "info";
  app.extra["NO_COLOR"] = "1";
  int port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  auto guest = test::http_request(static_cast<unsigned short>(port), "POST", "/api/auth/guest");
  ASSERT_EQ(guest.status, 200) << guest.body;
  const std::string token = guest.json()["token"];
  const std::string folder = id_of(call_api(port, "POST", "/api/folders", token, {{"name", "Coast"}}));
  const fs::path file = app.data() / "data.db";

  std::mt19937 random(62);
  const std::string first = long_name(random, "Tidewater", "harbourmaster");
  // The page row and the folder tree's index of names each hold the name once, and the log
  // holds what a commit writes until the file takes it: four times the name, and some pages.
  const std::uintmax_t bound = 5 * first.size() + (1 << 20);
  std::uintmax_t before = file_bytes(file);
  const std::string page =
      id_of(call_api(port, "POST", "/api/folders/" + folder + "/pages", token, {{"name", first}}));
  ASSERT_FALSE(page.empty());
  EXPECT_LE(file_bytes(file) - before, bound) << "made";
  // After it: the open's sample of the pages reads the first one.
  const std::string keeper = id_of(call_api(port, "POST", "/api/folders/" + folder + "/pages", token,
                                        {{"name", "Lighthouse keeper"}}));

  const std::string second = long_name(random, "Saltmarsh", "quayside");
  before = file_bytes(file);
  auto renamed = call_api(port, "PUT", "/api/pages/" + page, token, {{"name", second}});
  EXPECT_EQ(renamed.status, 200) << renamed.body.substr(0, 300);
  EXPECT_LE(file_bytes(file) - before, bound) << "renamed";

  before = file_bytes(file);
  const std::string widget = id_of(call_api(port, "POST", "/api/pages/" + keeper + "/widgets", token,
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

}  // namespace
