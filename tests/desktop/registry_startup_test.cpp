// What a start makes of a workspaces.json another program left. The real executable in a
// throw-away home; each start must serve and obey SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "desktop/workspaces.h"
#include "support/process.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

const std::string kServing = "Drelva is serving http://127.0.0.1:";

struct Start {
  test::TempDir home;
  std::unique_ptr<test::ChildProcess> process;

  fs::path data() const { return home.path() / "xdg-data" / "com.drelva.app"; }
  fs::path config() const { return home.path() / "xdg-config" / "com.drelva.app"; }
  fs::path registry() const { return data() / "workspaces.json"; }
  std::map<std::string, std::string> env() const { return test::app_environment(home.path(), {}); }

  void launch() {
    process = std::make_unique<test::ChildProcess>(std::vector<std::string>{DRELVA_BIN}, env(), home.path());
  }
  // The start-up lines once the serving line came; empty when it didn't.
  std::vector<std::string> lines() {
    if (!test::eventually([&] { return process->stderr_text().find(kServing) != std::string::npos; },
                          std::chrono::seconds(60)))
      return {};
    std::vector<std::string> lines;
    std::string text = process->stderr_text();
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
  // Sends `sig`; the exit status, or -1 when it didn't end by itself within the safety net.
  int stop(int sig = SIGTERM) {
    process->signal(sig);
    auto status = process->wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
};

}  // namespace

// The line about a registry that isn't JSON says where, in plain words, never the JSON library's
// own text.
TEST(RegistryStartup, TheDamagedRegistryLineSpeaksPlainly) {
  Start start;
  test::write_text(start.registry(), "{ this is not JSON }");
  start.launch();
  auto lines = start.lines();
  ASSERT_EQ(lines.size(), 2u) << start.process->stderr_text();
  EXPECT_EQ(lines[0], fmt::format("Drelva couldn't read {}: it is not JSON from line 1, column 4; it is kept as {}; "
                                  "no other workspace was found in {}",
                                  start.registry().string(), (start.data() / "workspaces.json.invalid").string(),
                                  (start.data() / "workspaces").string()));
  EXPECT_EQ(start.process->stderr_text().find("json.exception"), std::string::npos);
  EXPECT_EQ(start.stop(), 0);
}
