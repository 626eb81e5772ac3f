// docs/api.md against the tables it documents: every route of the route table, every desktop
// command and every MCP tool has its heading there, and every heading there names one that
// exists, so the reference cannot fall behind the code or keep what was removed.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "desktop/commands.h"
#include "mcp/catalogue.h"
#include "routes/mod.h"
#include "support/process.h"

using namespace drelva;

namespace {

// The headings of docs/api.md that match `pattern`, by its first group.
std::set<std::string> documented(const std::regex& pattern) {
  std::istringstream in(test::read_text(std::filesystem::path(DRELVA_SOURCE_DIR) / "docs" / "api.md"));
  std::set<std::string> names;
  std::smatch match;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, match, pattern)) names.insert(match[1]);
  return names;
}

// What one table has and the reference lacks, and the other way round.
void expect_same(const std::set<std::string>& table, const std::set<std::string>& reference, const char* what) {
  for (const auto& name : table) EXPECT_TRUE(reference.count(name)) << what << " missing from docs/api.md: " << name;
  for (const auto& name : reference)
    EXPECT_TRUE(table.count(name)) << what << " in docs/api.md that does not exist: " << name;
}


}  // namespace

TEST(ApiReference, DocumentsEveryRouteOfTheRouteTable) {
  std::set<std::string> table;
  for (const auto& row : routes::route_table()) table.insert(std::string(row.method) + " " + row.path);
  ASSERT_FALSE(table.empty());
  expect_same(table, documented(std::regex(R"(#### `([A-Z]+ /\S*)`)")), "route");
}

TEST(ApiReference, DocumentsEveryDesktopCommand) {
  const auto names = command_names();
  const std::set<std::string> table(names.begin(), names.end());
  ASSERT_FALSE(table.empty());
  expect_same(table, documented(std::regex(R"(### `drelva invoke (\w+)`)")), "command");
}

TEST(ApiReference, DocumentsEveryMcpToolWithItsArguments) {
  std::set<std::string> table;
  for (const auto& tool : mcp::tool_definitions()) table.insert(tool["name"].get<std::string>());
  ASSERT_FALSE(table.empty());
  expect_same(table, documented(std::regex(R"(### tool `(\w+)`)")), "tool");

  // Each argument of a tool's schema appears in that tool's table.
  auto text = test::read_text(std::filesystem::path(DRELVA_SOURCE_DIR) / "docs" / "api.md");
  for (const auto& tool : mcp::tool_definitions()) {
    auto name = tool["name"].get<std::string>();
    auto start = text.find("### tool `" + name + "`");
    ASSERT_NE(start, std::string::npos) << name;
    auto section = text.substr(start, text.find("\n### ", start + 1) - start);
    for (const auto& [argument, schema] : tool["inputSchema"]["properties"].items())
      EXPECT_NE(section.find("| `" + argument + "` |"), std::string::npos) << name << " lacks argument " << argument;
  }
}
