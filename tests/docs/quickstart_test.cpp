// The README's quick start, run as a new user runs it: docs/quickstart.sh against a started
// server (a free port, a fresh home), every line it prints checked; and the README's blocks
// are the script's blocks, so neither can change alone.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/process.h"
#include "support/tool_skip.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = DRELVA_SOURCE_DIR;
constexpr std::string_view kScriptMarker = "# --- quick start ---\n";

// The script's blocks: everything after the marker line, without the blank line after it.
std::string script_blocks() {
  auto text = test::read_text(kSource / "docs" / "quickstart.sh");
  auto at = text.find(kScriptMarker);
  if (at == std::string::npos) return {};
  auto body = text.substr(at + kScriptMarker.size());
  while (body.starts_with("\n")) body.erase(0, 1);
  return body;
}

// The ```sh blocks of the README section whose heading starts with `heading`, each ending in a
// newline, joined by blank lines as the script has them.
std::string readme_blocks(std::string_view heading) {
  std::istringstream in(test::read_text(kSource / "README.md"));
  std::string line, blocks;
  bool in_section = false, in_block = false;
  while (std::getline(in, line)) {
    if (!in_block && line.starts_with("## ")) in_section = line.substr(3).starts_with(heading);
    if (!in_section) continue;
    if (!in_block && line == "```sh") {
      if (!blocks.empty()) blocks += '\n';
      in_block = true;
    } else if (in_block && line == "```") {
      in_block = false;
    } else if (in_block) {
      blocks += line + '\n';
    }
  }
  return blocks;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(Quickstart, ReadmeShowsTheScriptsBlocksInOrder) {
  auto script = script_blocks();
  ASSERT_FALSE(script.empty()) << "docs/quickstart.sh has no \"" << kScriptMarker << "\" line";
  EXPECT_EQ(readme_blocks("Quick start"), script)
      << "README.md's quick start and docs/quickstart.sh differ: change both together";
}

TEST(Quickstart, RunsTopToBottomAgainstAStartedServer) {
  auto bash = test::find_on_path("bash");
  if (!test::find_on_path("curl") || !test::find_on_path("jq") || !bash) {
    SKIP_WITHOUT_TOOL("the quick start needs bash, curl and jq");
  }
  test::TempDir home;
  auto env = test::app_environment(home.path());
  test::ChildProcess app({DRELVA_BIN}, env, home.path());
  const std::string serving = "Drelva is serving http://127.0.0.1:";
  ASSERT_TRUE(test::eventually([&] { return app.stderr_text().find(")\n") != std::string::npos; }))
      << app.stderr_text();
  auto notice = app.stderr_text();
  ASSERT_TRUE(notice.starts_with(serving)) << notice;
  auto port = std::stoi(notice.substr(serving.size()));

  env["API"] = "http://127.0.0.1:" + std::to_string(port);
  env["DRELVA"] = DRELVA_BIN;
  test::ChildProcess run({bash->string(), (kSource / "docs" / "quickstart.sh").string()}, env, home.path());
  auto status = run.wait(std::chrono::minutes(5));
  ASSERT_TRUE(status.has_value()) << "the quick start did not finish\n" << run.stdout_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.stderr_text();

  struct Step {
    const char* what;
    const char* line;
  };
  const Step steps[] = {
      {"sign in", "guest"},
      {"folder and page", R"({"name":"Projects","pages":["Roadmap"]})"},
      {"text saved", "Zebras and lighthouses: plan the coast trip."},
      {"whole word found", "Zebras and <mark>lighthouses</mark>: plan the coast trip."},
      {"part of a word finds nothing", "[]"},
      {"names by substring", "page_name: Roadmap"},
      {"import makes the copy active", "active: My workspace (2)"},
      {"switch back", "active: My workspace"},
      {"folder imported", "null"},
      {"tree with the copy", R"({"name":"Archive","folders":["Projects"]})"},
      {"tree with the original", R"({"name":"Projects","folders":[]})"},
      {"MCP over HTTP",
       "search list_pages get_page read_widget create_folder create_page add_text_widget update_text_widget "
       "add_diagram update_diagram add_code_widget add_table_widget add_website_widget add_calendar "
       "add_calendar_events add_scrum_board add_scrum_tasks update_scrum_task"},
      {"MCP through the bridge", R"(2 result(s) for "lighthouses":)"},
  };
  auto printed = lines_of(run.stdout_text());
  ASSERT_EQ(printed.size(), std::size(steps)) << run.stdout_text() << run.stderr_text();
  for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i], steps[i].line) << steps[i].what;

  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait().has_value());
}
