// The README's quick start, run as a new user runs it: docs/quickstart.sh against a started
// server (a free port, a fresh home), every line it prints checked; and the README's blocks
// are the script's blocks, so neither can change alone. The README's backup blocks, run as
// they stand against the real executable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "support/tool_skip.h"
#include "util/json.h"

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
// newline.
std::vector<std::string> readme_block_list(std::string_view heading) {
  std::istringstream in(test::read_text(kSource / "README.md"));
  std::string line;
  std::vector<std::string> blocks;
  bool in_section = false, in_block = false;
  while (std::getline(in, line)) {
    if (!in_block && line.starts_with("## ")) in_section = line.substr(3).starts_with(heading);
    if (!in_section) continue;
    if (!in_block && line == "```sh") {
      blocks.emplace_back();
      in_block = true;
    } else if (in_block && line == "```") {
      in_block = false;
    } else if (in_block) {
      blocks.back() += line + '\n';
    }
  }
  return blocks;
}

// The same blocks joined by blank lines, as the script has them.
std::string readme_blocks(std::string_view heading) {
  std::string joined;
  for (const auto& block : readme_block_list(heading)) joined += (joined.empty() ? "" : "\n") + block;
  return joined;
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

// The accounts section's blocks and then the cloud sync section's, run as pasted after each other
// against a real server: the reconnect signs in with the account the accounts section made and
// its own token, so with no cloud server set it answers {"connected":false}, not 401.
TEST(Quickstart, AccountAndReconnectBlocksRunAsWritten) {
  auto bash = test::find_on_path("bash");
  if (!test::find_on_path("curl") || !test::find_on_path("jq") || !bash) {
    SKIP_WITHOUT_TOOL("the README's blocks need bash, curl and jq");
  }
  const auto accounts = readme_blocks("Accounts and sign-in");
  const auto reconnect = readme_blocks("Cloud sync");
  ASSERT_FALSE(accounts.empty());
  ASSERT_NE(reconnect.find("/api/sync/reconnect"), std::string::npos) << reconnect;

  test::RunningApp app;
  auto port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  auto env = app.env();
  env["API"] = "http://127.0.0.1:" + std::to_string(port);
  test::ChildProcess run({bash->string(), "-e", "-u", "-c", accounts + "\n" + reconnect}, env, app.home.path());
  auto status = run.wait(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << "the blocks did not finish\n" << run.stdout_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.stderr_text();
  EXPECT_EQ(lines_of(run.stdout_text()), (std::vector<std::string>{"ada", R"({"connected":false})"}))
      << run.stderr_text();
}

// The backup blocks as they stand, each run by bash after the block that names the folders, as a
// user pastes them (no -e: a block stops on a failure only where it says so): a backup of a
// running instance into a folder whose name holds a quote and a space, restored into fresh
// folders, a copy of the stopped one restored again, then a start over. What was made before the
// backup comes back (both workspaces, and the sign-ins, which only the restored secrets.json can
// verify); what came after it does not. A backup that fails on one workspace stops there and says
// so.
TEST(BackupSteps, RestoreWhatWasBackedUpAndStartingOverRemovesIt) {
  auto bash = test::find_on_path("bash");
  if (!bash || !test::find_on_path("sqlite3")) {
    SKIP_WITHOUT_TOOL("the backup steps need bash and sqlite3");
  }
  const auto blocks = readme_block_list("Backing up");
  ASSERT_EQ(blocks.size(), 5u) << "the folders, the backup while running, the copy while stopped, the restore, "
                                  "the start over";
  const std::string &folders = blocks[0], &while_running = blocks[1], &while_stopped = blocks[2],
                    &restore = blocks[3], &start_over = blocks[4];

  test::RunningApp app;
  // Blank: the secrets come from secrets.json, as a user's do.
  app.extra["DRELVA_TOKEN_SECRET"] = "";
  app.extra["API_KEY_ENC_SECRET"] = "";
  // The folder BACKUP names, as a line after the folders block; empty: the block's own.
  std::string backup;
  struct Ran {
    int status = -1;
    std::string err;
  };
  auto run = [&](const std::string& block) {
    std::string script = folders + (backup.empty() ? "" : "BACKUP=\"$HOME/" + backup + "\"\n") + block;
    test::ChildProcess sh({bash->string(), "-u", "-c", script}, app.env(), app.home.path());
    auto status = sh.wait(std::chrono::minutes(2));
    Ran ran;
    if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
    ran.err = sh.stderr_text();
    return ran;
  };
  auto steps = [&](const std::string& block) {
    auto ran = run(block);
    EXPECT_EQ(ran.status, 0) << block << ran.err;
  };
  int port = 0;
  auto start = [&] {
    port = app.launch();
    EXPECT_NE(port, 0) << app.process->stderr_text();
    EXPECT_TRUE(test::eventually([&] { return app.invoke({"list_workspaces"}).status == 0; }));
  };
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    return test::http_request(static_cast<unsigned short>(port), method, path, body,
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  auto guest = [&] {
    auto signed_in = test::http_request(static_cast<unsigned short>(port), "POST", "/api/auth/guest");
    return signed_in.json()["token"].get<std::string>();
  };
  auto folder = [&](const std::string& token, const std::string& name) {
    auto made = call("POST", "/api/folders", token, ojson{{"name", name}}.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json()["id"].get<std::string>();
  };
  // The top folders with their pages ("Kept: Backed up"), or the status of a refusal.
  auto tree = [&](const std::string& token) {
    auto listed = call("GET", "/api/folders/tree", token);
    if (listed.status != 200) return std::to_string(listed.status);
    std::string out;
    for (const auto& f : listed.json()) {
      out += fmt::format("{}{}:", out.empty() ? "" : "; ", f["name"].get<std::string>());
      for (const auto& p : f["pages"]) out += fmt::format(" {}", p["name"].get<std::string>());
    }
    return out;
  };
  auto switch_to = [&](const std::string& id) {
    EXPECT_EQ(app.invoke({"switch_workspace", ojson{{"id", id}}.dump()}).status, 0);
  };

  start();
  auto created = app.invoke({"create_workspace", R"({"name": "Second"})"});
  ASSERT_EQ(created.status, 0) << created.err;
  const auto second = json::parse(created.out)["active"].get<std::string>();
  const std::string second_guest = guest();
  folder(second_guest, "Second's folder");
  switch_to("default");
  const std::string token = guest();
  auto kept = folder(token, "Kept");
  EXPECT_EQ(call("POST", "/api/folders/" + kept + "/pages", token, R"({"name": "Backed up"})").status, 200);

  // A workspace that can't be copied stops the backup before the rest, with a message.
  const fs::path home = app.home.path();
  backup = "broken backup";
  const fs::path in_the_way = home / backup / "data" / "workspaces" / second / "data.db";
  fs::create_directories(in_the_way);  // a folder where the copy goes
  auto broken = run(while_running);
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_NE(broken.err.find("The backup stopped: couldn't copy " + (app.data() / "workspaces" / second).string() +
                            "/data.db"),
            std::string::npos)
      << broken.err;
  EXPECT_FALSE(fs::exists(home / backup / "config" / "secrets.json"));

  backup = "Bob's backup";
  steps(while_running);
  folder(token, "Made after the backup");
  app.stop();
  steps(restore);
  start();
  EXPECT_EQ(tree(token), "Kept: Backed up");
  switch_to(second);
  EXPECT_EQ(tree(second_guest), "Second's folder:");
  switch_to("default");
  app.stop();

  // A second restore leaves the first one's folders aside alone.
  auto again = run(restore);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(".before-restore is still there from an earlier restore: remove it first"),
            std::string::npos)
      << again.err;

  // A copy of the stopped folders into the block's own BACKUP, restored in turn.
  backup.clear();
  for (const char* old : {"xdg-data/com.drelva.app.before-restore", "xdg-config/com.drelva.app.before-restore"})
    fs::remove_all(home / old);
  steps(while_stopped);
  steps(restore);
  start();
  EXPECT_EQ(tree(token), "Kept: Backed up");
  EXPECT_NE(app.invoke({"list_workspaces"}).out.find("Second"), std::string::npos);
  app.stop();

  steps(start_over);
  start();
  EXPECT_EQ(tree(token), "401");
  EXPECT_EQ(app.invoke({"list_workspaces"}).out.find("Second"), std::string::npos);
}
