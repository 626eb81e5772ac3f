// What a start makes of a workspaces.json another program left: no file at all, a file no
// registry reaches the size of, one that names a workspace twice, and the kept copies of earlier
// ones. The real executable in a throw-away home; each start must serve and obey SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "desktop/workspaces.h"
#include "support/process.h"
#include "support/running_app.h"
#include "util/fs.h"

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

std::string entry(const std::string& id, const std::string& name) {
  return fmt::format(R"({{"id":"{}","name":"{}","created_at":"2026-01-01T00:00:00+00:00"}})", id, name);
}

std::string registry_of(const std::string& active, const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{"active":"{}","workspaces":[{}]}})", active, list);
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

}  // namespace

// What is no registry file, or larger than any, is kept aside without being read and the start
// goes on as after a damaged one: the default workspace, and the line saying what it found.
TEST(RegistryStartup, WhatIsNoRegistryFileIsKeptAsideUnreadAndTheStartServes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string problem;  // after "it "
    bool link;            // what is kept aside is the link itself
  };
  const Case cases[] = {
      {"a named pipe", make_fifo, "is a named pipe, not a file", false},
      {"a link to /dev/zero",
       [](const fs::path& path) {
         fs::create_directories(path.parent_path());
         fs::create_symlink("/dev/zero", path);
       },
       "is a device, not a file", true},
      {"a folder", [](const fs::path& path) { fs::create_directories(path); }, "is a folder, not a file", false},
      // Valid JSON, and far past what any registry holds.
      {"a 40 MB array",
       [](const fs::path& path) {
         std::string array = "[0";
         array.reserve(40'000'010);
         while (array.size() < 40'000'000) array += ",0";
         test::write_text(path, array + "]");
       },
       "is larger than 16 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    c.make(start.registry());
    start.launch();
    auto lines = start.lines();
    ASSERT_EQ(lines.size(), 2u) << start.process->stderr_text();
    const fs::path kept = start.data() / "workspaces.json.invalid";
    EXPECT_EQ(lines[0], fmt::format("Drelva couldn't read {}: it {}; it is kept as {}; no other workspace was found "
                                    "in {}",
                                    start.registry().string(), c.problem, kept.string(),
                                    (start.data() / "workspaces").string()));
    EXPECT_TRUE(lines[1].starts_with(kServing)) << lines[1];
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(kept)), c.link);
    auto saved = registry_from_json_text(test::read_text(start.registry()));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->workspaces.size(), 1u);
    EXPECT_EQ(start.stop(), 0);
  }
}

// A kept copy is read once, when it is kept or first found: a later start opens none, so one
// that is no file (a FIFO no one writes) holds no start, and what a copy named stays protected.
TEST(RegistryStartup, KeptCopiesAreReadOnceAndNoneHoldsAStart) {
  const std::string named = "4e5f6a7b-8c9d-4e0f-9a1b-2c3d4e5f6a7b";
  Start start;
  test::write_text(start.registry(), registry_of("default", {entry("default", "My workspace")}));
  make_fifo(start.data() / "workspaces.json.invalid.7");
  // An earlier damaged registry named a workspace whose import never finished.
  test::write_text(start.data() / "workspaces.json.invalid.2", "{\"workspaces\":[{\"id\":\"" + named + "\",\"na");
  const fs::path staging = start.data() / "workspaces" / (std::string(kImportingPrefix) + named);
  test::write_text(staging / "data.db", "x");

  start.launch();
  auto lines = start.lines();
  ASSERT_EQ(lines.size(), 1u) << start.process->stderr_text();
  EXPECT_TRUE(lines[0].starts_with(kServing)) << lines[0];
  EXPECT_EQ(start.stop(), 0);
  EXPECT_TRUE(fs::exists(staging / "data.db"));

  // The next start opens neither copy.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* copy : {"workspaces.json.invalid.2", "workspaces.json.invalid.7"})
    ASSERT_GE(::inotify_add_watch(watch, (start.data() / copy).c_str(), IN_OPEN | IN_ACCESS), 0) << copy;
  start.launch();
  lines = start.lines();
  ASSERT_EQ(lines.size(), 1u) << start.process->stderr_text();
  EXPECT_EQ(start.stop(), 0);
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a kept copy was opened again";
  ::close(watch);
  EXPECT_TRUE(fs::exists(staging / "data.db"));
}

// Every step of a start obeys SIGTERM and Ctrl-C, also one that waits on a file for good (here
// sync.toml, a FIFO whose writer never writes): the process ends with status 0, as a stop does.
TEST(RegistryStartup, AQuitSignalEndsAStartThatWaits) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Start start;
    const fs::path toml = start.config() / "sync.toml";
    make_fifo(toml);
    start.launch();
    // Opened for writing once the start opened it for reading: it waits there from then on.
    int writer = -1;
    ASSERT_TRUE(test::eventually([&] { return (writer = ::open(toml.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                                 std::chrono::seconds(60)));
    EXPECT_EQ(start.stop(sig), 0) << start.process->stderr_text();
    ::close(writer);
  }
}

// One workspace listed twice keeps its first entry; an entry whose id is no workspace id (it
// would reach a path outside the data folder) goes. The start says which, saves the registry,
// and the next start says nothing.
TEST(RegistryStartup, AnEntryNamingAWorkspaceAgainOrNoWorkspaceIsDropped) {
  const std::string alpha = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  Start start;
  test::write_text(start.registry(),
                   registry_of("../../outside", {entry("default", "My workspace"), entry(alpha, "Alpha"),
                                                 entry(alpha, "Alpha twin"), entry("../../outside", "Outside"),
                                                 entry("/tmp/elsewhere", "Elsewhere")}));
  test::write_text(start.data() / "workspaces" / alpha / "data.db", "");
  start.launch();
  auto lines = start.lines();
  const std::string file = start.registry().string();
  ASSERT_EQ(lines.size(), 4u) << start.process->stderr_text();
  EXPECT_EQ(lines[0], fmt::format("Drelva dropped the entry \"Alpha twin\" from {}: it names the workspace \"Alpha\" "
                                  "({}) again; the first entry stays",
                                  file, alpha));
  EXPECT_EQ(lines[1],
            fmt::format("Drelva dropped the entry \"Outside\" from {}: its id \"../../outside\" is no workspace id", file));
  EXPECT_EQ(lines[2],
            fmt::format("Drelva dropped the entry \"Elsewhere\" from {}: its id \"/tmp/elsewhere\" is no workspace id",
                        file));
  EXPECT_TRUE(lines[3].starts_with(kServing)) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(fmt::format(" (workspace \"My workspace\", data in {})", start.data().string())))
      << lines[3];

  auto listed = test::run_invoke({"list_workspaces"}, start.env(), start.home.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto reg = registry_from_json_text(listed.out);
  ASSERT_TRUE(reg.has_value()) << listed.out;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : reg->workspaces) entries.emplace_back(e.id, e.name);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"default", "My workspace"}, {alpha, "Alpha"}}));
  EXPECT_EQ(reg->active, "default");
  // The one entry left is the one a rename changes and a delete removes.
  auto renamed = test::run_invoke({"rename_workspace", fmt::format(R"({{"id":"{}","name":"Beta"}})", alpha)},
                                  start.env(), start.home.path());
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(start.stop(), 0);

  auto saved = registry_from_json_text(test::read_text(start.registry()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->workspaces.size(), 2u);
  EXPECT_EQ(saved->workspaces[1].name, "Beta");
  start.launch();
  lines = start.lines();
  ASSERT_EQ(lines.size(), 1u) << start.process->stderr_text();
  EXPECT_EQ(start.stop(), 0);
}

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
