// Deeply nested Markdown lists written through the real MCP endpoint, by every tool that writes
// Markdown: each stored document nests at most as deep as an export carries, keeps every
// entry's words and as many list levels as fit, and the workspace's export imports again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands.h"
#include "support/command_desk.h"
#include "support/mcp_tools_fixture.h"
#include "util/json.h"

namespace drelva::mcp {
namespace {

using test::McpToolsFixture;

class MarkdownDepth : public McpToolsFixture {
 protected:
  platform::Shell shell;
  void SetUp() override {
    McpToolsFixture::SetUp();
    shell.manage<Backend>(std::shared_ptr<Backend>(&srv.backend(), [](Backend*) {}));
  }
  std::string command(const std::string& name, json args = json::object()) {
    auto r = invoke_command(shell, name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  std::string stored(const std::string& column, const std::string& widget_id) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT " + column + " AS v FROM texts WHERE widget_id = $1",
        [](const db::Row& row) { return row.opt_text("v").value_or(""); }, widget_id);
    return r.value_or("");
  }
};

// `levels` entries, each two blanks deeper than the one before.
std::string nested_list(int levels, const std::function<std::string(int)>& entry) {
  std::string markdown;
  for (int k = 0; k < levels; ++k) markdown += std::string(static_cast<std::size_t>(2 * k), ' ') + entry(k) + "\n";
  return markdown;
}

// The most blanks any line of the text starts with.
std::size_t deepest_indent(const std::string& text) {
  std::size_t deepest = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t blanks = 0;
    while (start + blanks < end && text[start + blanks] == ' ') ++blanks;
    deepest = std::max(deepest, blanks);
    start = end + 1;
  }
  return deepest;
}

TEST_F(MarkdownDepth, EveryDocumentTheToolsWriteNestsWithinTheLimitAndExports) {
  struct Case {
    const char* what;
    int levels;
    std::function<std::string(int)> entry;
  };
  const std::vector<Case> cases = {
      {"bullets", 60, [](int k) { return fmt::format("- b{}", k); }},
      {"numbers", 60, [](int k) { return fmt::format("1. n{}", k); }},
      {"checklists", 60, [](int k) { return fmt::format("- [x] c{}", k); }},
      {"a link and a quote in each item", 48,
       [](int k) { return fmt::format("- [l{}](https://example.org/{}) > q{}", k, k, k); }},
      {"the list kind changing at each level", 60,
       [](int k) {
         if (k % 3 == 1) return fmt::format("{}. m{}", k, k);
         if (k % 3 == 2) return fmt::format("- [ ] m{}", k);
         return fmt::format("- m{}", k);
       }},
      {"600 levels", 600, [](int k) { return fmt::format("- d{}", k); }},
  };
  const std::string page = add_page("Lists");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string markdown = nested_list(c.levels, c.entry);
    const std::string added = id_in(ok("add_text_widget", {{"page_id", page}, {"name", c.what}, {"content", markdown}}));
    const std::string replaced = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "r"}}));
    ok("update_text_widget", {{"widget_id", replaced}, {"content", markdown}});
    const std::string appended = id_in(ok("add_text_widget", {{"page_id", page}, {"name", "a"}, {"content", markdown}}));
    ok("update_text_widget", {{"widget_id", appended}, {"content", markdown}, {"mode", "append"}});
    const std::string page_made = id_in(ok("create_page", {{"folder_id", folder_id}, {"name", c.what}, {"content", markdown}}), "page_id");
    const std::string on_new_page = ok("get_page", {{"page_id", page_made}});

    for (const auto& widget : {added, replaced, appended}) {
      const auto nesting = json_nesting(stored("content_json", widget));
      ASSERT_TRUE(nesting);
      EXPECT_LE(*nesting, static_cast<std::size_t>(kMaxStoredJsonDepth));
      // No entry's words are lost, and lists nest as deep as the limit allows (30 levels).
      const std::string content = stored("content", widget);
      const std::string read = ok("read_widget", {{"widget_id", widget}});
      for (int k = 0; k < c.levels; ++k) {
        std::string entry = c.entry(k);
        std::string words = entry.substr(entry.rfind(' ') + 1);
        EXPECT_NE(content.find(words), std::string::npos) << words;
      }
      EXPECT_EQ(deepest_indent(read), 2u * 29) << read.substr(0, 2000);
    }
    EXPECT_NE(on_new_page.find(c.entry(c.levels - 1).substr(c.entry(c.levels - 1).rfind(' ') + 1)), std::string::npos);
  }

  // Exported as the pages' owner; imported, the pages are the guest's, who exports them again.
  const std::string file = command("export_workspace", {{"token", owner}});
  for (const auto& c : cases) EXPECT_NE(file.find(c.what), std::string::npos) << c.what;
  command("import_workspace", {{"text", file}});
  EXPECT_EQ(test::without_name_and_time(command("export_workspace")), test::without_name_and_time(file));
}

}  // namespace
}  // namespace drelva::mcp
