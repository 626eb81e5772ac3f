// The command line's own options through the real executable in a fresh home: what each prints,
// its exit status, and that none of them starts the application (no folder is made).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <csignal>

#include <sys/wait.h>

#include "desktop/commands.h"
#include "support/process.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

struct Run {
  int status = -1;
  std::string out, err;
  std::vector<std::string> made;  // what appeared in the home folder
};

// Runs `drelva <words...>` with a home (and XDG folders below it) that starts empty.
Run run_drelva(const std::vector<std::string>& words) {
  test::TempDir home, work;
  std::vector<std::string> argv{DRELVA_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  test::ChildProcess child(argv, test::app_environment(home.path()), work.path());
  child.close_stdin();
  Run run;
  auto status = child.wait();
  EXPECT_TRUE(status.has_value()) << "did not exit: it started the application";
  if (!status) return run;
  if (WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.out = child.stdout_text();
  run.err = child.stderr_text();
  for (const auto& entry : fs::directory_iterator(home.path())) run.made.push_back(entry.path().filename());
  return run;
}

}  // namespace

TEST(Options, AreAnsweredWithoutStartingTheApplication) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> in_out;  // each appears on standard output
    std::string err;                  // standard error, exactly
  };
  const std::vector<std::string> help = {"usage:",
                                         "\n  drelva  ",
                                         "drelva invoke COMMAND",
                                         "drelva mcp-bridge [URL]",
                                         "drelva --version",
                                         "DRELVA_PORT",
                                         "RUST_LOG",
                                         "README.md",
                                         "docs/api.md"};
  const std::vector<std::string> bridge_help = {"usage: drelva mcp-bridge [URL]\n", "DRELVA_AUTH",
                                                "default http://127.0.0.1:4000/mcp"};
  const Case cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--version"}, 0, {"drelva " DRELVA_VERSION "\n"}, ""},
      {{"--frobnicate"}, 2, {}, "drelva: unknown option '--frobnicate' - see drelva --help\n"},
      {{"-x", "--help"}, 2, {}, "drelva: unknown option '-x' - see drelva --help\n"},
      {{"-"}, 2, {}, "drelva: unknown option '-' - see drelva --help\n"},
      {{"-psn"}, 2, {}, "drelva: unknown option '-psn' - see drelva --help\n"},
      // An option counts wherever it stands: none is taken for a word to ignore.
      {{"-psn_0_1", "--bogus"}, 2, {}, "drelva: unknown option '--bogus' - see drelva --help\n"},
      {{"notes.txt", "-x"}, 2, {}, "drelva: unknown option '-x' - see drelva --help\n"},
      {{"Invoke", "--help"}, 0, help, ""},
      {{"-psn_0_1", "--version"}, 0, {"drelva " DRELVA_VERSION "\n"}, ""},
      {{"invoke", "--help"}, 0, {"usage: drelva invoke COMMAND [ARGS]", "\ncommands:\n"}, ""},
      {{"mcp-bridge", "--help"}, 0, bridge_help, ""},
      {{"mcp-bridge", "-h", "http://127.0.0.1:1/mcp"}, 0, bridge_help, ""},
      {{"mcp-bridge", "--url=x"}, 2, {},
       "drelva mcp-bridge: unknown option '--url=x' - see drelva mcp-bridge --help\n"},
      {{"mcp-bridge", "--version"}, 0, {"drelva " DRELVA_VERSION "\n"}, ""},
      {{"mcp-bridge", "http://127.0.0.1:1/mcp", "--version"}, 0, {"drelva " DRELVA_VERSION "\n"}, ""},
      {{"mcp-bridge", "http://127.0.0.1:1/mcp", "--bogus"}, 2, {},
       "drelva mcp-bridge: unknown option '--bogus' - see drelva mcp-bridge --help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : ""));
    auto run = run_drelva(c.words);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& text : c.in_out) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    if (c.in_out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.made.empty()) << "made " << run.made.front();
  }
  EXPECT_EQ(run_drelva({"--version"}).out, "drelva " DRELVA_VERSION "\n");
}

TEST(Options, InvokeHelpListsEveryCommandOfTheDispatcherWithItsSummary) {
  auto run = run_drelva({"invoke", "--help"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& command : command_specs()) {
    ASSERT_FALSE(command.summary.empty()) << command.name;
    auto at = run.out.find("\n  " + std::string(command.name) + " ");
    ASSERT_NE(at, std::string::npos) << command.name << "\n" << run.out;
    auto line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with(std::string("  ") + std::string(command.summary))) << line;
  }
  EXPECT_EQ(command_specs().size(), command_names().size());
  EXPECT_EQ(run.out.find("not found"), std::string::npos);
}

// Only the exact words "invoke" and "mcp-bridge" choose another mode: any other first word
// starts the application, which names the words it ignores (none of them an option).
// What macOS passes to an application it launches ("-psn_...") is ignored without a word.
TEST(Options, AnyOtherFirstWordStartsTheApplication) {
  struct Case {
    std::vector<std::string> words;
    std::string ignored;  // the line before the serving line, empty for none
  };
  const Case cases[] = {
      {{"MCP-BRIDGE"}, "Drelva ignores the arguments 'MCP-BRIDGE' - see drelva --help\n"},
      {{"mcp-bridgex", "http://127.0.0.1:1/mcp"},
       "Drelva ignores the arguments 'mcp-bridgex' 'http://127.0.0.1:1/mcp' - see drelva --help\n"},
      {{"Invoke", "list_workspaces"}, "Drelva ignores the arguments 'Invoke' 'list_workspaces' - see drelva --help\n"},
      {{"-psn_0_4711"}, ""},
      {{"-psn_0_4711", "notes.txt"}, "Drelva ignores the arguments 'notes.txt' - see drelva --help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    test::TempDir home;
    std::vector<std::string> argv{DRELVA_BIN};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    test::ChildProcess app(argv, test::app_environment(home.path()), home.path());
    ASSERT_TRUE(test::eventually([&] { return app.stderr_text().find("Drelva is serving") != std::string::npos; }))
        << app.stderr_text();
    app.signal(SIGTERM);
    auto status = app.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto err = app.stderr_text();
    EXPECT_EQ(err.substr(0, err.find("Drelva is serving")), c.ignored);
  }
}
