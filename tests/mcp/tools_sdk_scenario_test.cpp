// The official MCP client builds a page with every widget kind the tools make, adds events and
// tasks, searches and reads the page back. Skipped when node or the oracle is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "mcp/tokens.h"
#include "support/process.h"
#include "support/test_server.h"
#include "support/tool_skip.h"

namespace drelva::mcp {
namespace {

namespace fs = std::filesystem;

// The scenario script and its node_modules sit in the source tree, so the path comes from the
// build's source directory and doesn't depend on where the test is started.
const fs::path kOracleDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "mcp-sdk";

// Empty when no node is found on the PATH, which the test turns into a skip.
std::optional<fs::path> find_node() { return test::find_on_path("node"); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(McpSdkScenario, BuildsSearchesAndReadsAPage) {
  // Looks for the SDK's own package.json inside node_modules: the oracle directory also holds
  // scenario.mjs, so its existence alone wouldn't show that the SDK is installed.
  if (!fs::exists(kOracleDir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
    SKIP_WITHOUT_TOOL("MCP SDK oracle not installed (run scripts/oracles.d/mcp-sdk.sh)");
  auto node = find_node();
  if (!node) SKIP_WITHOUT_TOOL("node is not available");

  test::TestServer srv;
  auto token = create_token(*srv.state(), srv.user_id("guest"), "scenario");
  ASSERT_TRUE(token);
  const std::string markdown =
      "# Launch\n\nThe **zeppelin** leaves at *noon* with `cargo`.\n\n1. Pack\n2. Board\n\n- [ ] tickets\n- [x] "
      "visas\n\n> Mind the gap\n\n[Map](https://example.org/map)";

  // The script gets the endpoint, the token and the Markdown as arguments in this order. Passing
  // the text from here lets the checks below compare what comes back with the very string that
  // went in.
  test::ChildProcess child(
      {node->string(), (kOracleDir / "scenario.mjs").string(), srv.base_url() + "/mcp", token->token, markdown}, {},
      kOracleDir);
  child.close_stdin();
  // An empty status means the script didn't end within 90 seconds; this must be ruled out before
  // the status is dereferenced for the exit code.
  auto status = child.wait(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value()) << "scenario timed out";
  ASSERT_EQ(*status, 0) << child.stderr_text();
  ojson seen;
  try {
    // Parsing throws on output that isn't JSON; catching it here puts the raw output into the
    // failure message.
    seen = ojson::parse(child.stdout_text());
  } catch (const std::exception&) {
    FAIL() << "scenario printed no JSON: " << child.stdout_text();
  }

  // EXPECT rather than ASSERT, so a run lists each refused call and not just the first.
  for (const auto& c : seen["calls"]) EXPECT_FALSE(c["isError"].get<bool>()) << c.dump();
  const auto& ids = seen["ids"];
  const std::string page = seen["page"];
  auto id = [&](const char* kind) { return ids[kind].get<std::string>(); };

  // the rich-text widget written from Markdown reads back as that Markdown
  EXPECT_EQ(seen["reads"]["text"].get<std::string>(),
            "# Notes (richtext widget)\nwidget_id: " + id("text") + "\npage_id: " + page + "\n\n" + markdown);

  // The expected start joins title, id line and blank lines exactly, so a change in the page
  // header's layout fails here.
  std::string page_text = seen["page_text"];
  EXPECT_TRUE(page_text.starts_with("# Launch plan\n\npage_id: " + page)) << page_text;
  EXPECT_TRUE(contains(page_text, "## Rich Text (richtext widget, widget_id: ")) << page_text;
  // The match spans the end of one widget and the whole of the next, which fixes their order:
  // Notes comes right after the kick-off text.
  EXPECT_TRUE(contains(page_text, "\n\nKick-off notes\n\n## Notes (richtext widget, widget_id: " + id("text") +
                                      ")\n\n" + markdown + "\n\n"))
      << page_text;
  // The id key and the stored type differ for one pair: "diagram" finds the id, while the page
  // names the type "drawio". These widgets show their stored data after "(data: ".
  for (auto [kind, type] :
       {std::pair{"diagram", "drawio"}, std::pair{"code", "code"}, std::pair{"table", "table"},
        std::pair{"website", "website"}, std::pair{"calendar", "calendar"}, std::pair{"scrum", "scrum"}})
    EXPECT_TRUE(contains(page_text, fmt::format("({} widget, widget_id: {})\n\n(data: ", type, id(kind))))
        << kind << "\n"
        << page_text;

  std::string search = seen["search"];
  // One result though the page has many widgets, as the word occurs in the Notes text alone.
  EXPECT_TRUE(
      search.starts_with("1 result(s) for \"zeppelin\":\n\n- Launch plan \u203a Notes (richtext, matched text): "))
      << search;
  EXPECT_TRUE(contains(search, "**zeppelin**")) << search;
  EXPECT_TRUE(contains(seen["pages"].get<std::string>(),
                       "- Folder \"Scenario\" (folder_id: " + seen["folder"].get<std::string>() +
                           ")\n  - Page \"Launch plan\" (page_id: " + page + ", access: write)"));

  const auto& reads = seen["reads"];
  // Read by itself, a diagram comes as fenced XML, not as the "(data: " form of the page text.
  EXPECT_TRUE(contains(reads["diagram"], "```xml\n<mxGraphModel><root>")) << reads["diagram"];
  EXPECT_TRUE(contains(reads["diagram"], "value=\"Begin\"")) << reads["diagram"];
  // Compared as compact JSON text, so the key order, code before language, is checked too.
  const std::string code_data = "{\"code\":\"print('hi')\",\"language\":\"python\"}";
  EXPECT_TRUE(contains(reads["code"], code_data)) << reads["code"];
  EXPECT_TRUE(contains(reads["table"], R"({"data":[["Item","Cost"],["Venue","1200"]]})")) << reads["table"];
  EXPECT_TRUE(contains(reads["website"], R"({"url":"https://example.org"})")) << reads["website"];
  // ends_with fixes the count, the order and that nothing follows the last event. An all-day event
  // shows two dates, a timed one its UTC start and length in minutes.
  EXPECT_TRUE(
      reads["calendar"].get<std::string>().ends_with("2 event(s):\n\n- 2026-10-01 \u2192 2026-10-02, all day: "
                                                     "Offsite\n- 2026-10-08T12:00:00.000Z (UTC), 90 min: Launch"))
      << reads["calendar"];
  std::string board = reads["scrum"];
  // The empty To Do column is a bare heading followed directly by the next one. A task's brackets
  // list just what it has: this one a color and no points, the one below points and no color.
  EXPECT_TRUE(contains(board, "## To Do (0 task(s))\n## In Progress (1 task(s))\n- Send invites (medium, color: teal)"))
      << board;
  EXPECT_TRUE(contains(board, "## Done (1 task(s))\n- Book venue (high, 3 pts) task_id: task-")) << board;
}

}  // namespace
}  // namespace drelva::mcp
