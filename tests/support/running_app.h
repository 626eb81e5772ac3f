#pragma once
// The real executable running in a throw-away home, driven through `drelva invoke`:
//
//   test::RunningApp app;
//   app.extra["RUST_LOG"] = "warn";     // before start
//   app.start();                        // returns once the command channel answers and the
//                                       // start-up line came
//   auto listed = app.invoke({"list_workspaces"});
//
// The destructor ends it with SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/command_channel.h"
#include "support/process.h"

namespace drelva::test {

struct RunningApp {
  TempDir home;
  std::unique_ptr<ChildProcess> process;
  std::map<std::string, std::string> extra;  // more environment for the application
  std::vector<std::string> launcher;         // words run before the executable (prlimit ...)
  std::string executable = DRELVA_BIN;       // another build of it (one without sanitizers)

  std::filesystem::path data() const { return home.path() / "xdg-data" / "com.drelva.app"; }
  std::filesystem::path socket() const { return platform::command_socket_path(data()); }
  std::map<std::string, std::string> env() const { return app_environment(home.path(), extra); }
  InvokeOutcome invoke(std::vector<std::string> words, const std::string& input = "") const {
    return run_invoke(std::move(words), env(), home.path(), input);
  }
  std::vector<std::string> command() const {
    auto words = launcher;
    words.emplace_back(executable);
    return words;
  }
  // Starts the executable and waits for its start-up line; the HTTP port it serves, 0 when none
  // came.
  int launch() {
    process = std::make_unique<ChildProcess>(command(), env(), home.path());
    const std::string prefix = "Drelva is serving http://127.0.0.1:";
    if (!eventually([&] { return process->stderr_text().find(prefix) != std::string::npos; },
                    std::chrono::seconds(60)))
      return 0;
    auto err = process->stderr_text();
    return std::stoi(err.substr(err.find(prefix) + prefix.size()));
  }
  void start() {
    process = std::make_unique<ChildProcess>(command(), env(), home.path());
    ASSERT_TRUE(eventually([&] { return invoke({"list_workspaces"}).status == 0; }, std::chrono::seconds(60)))
        << process->stderr_text();
    // The channel answers before the port is bound: wait for the start-up line too.
    ASSERT_TRUE(eventually([&] { return process->stderr_text().find('\n') != std::string::npos; },
                           std::chrono::seconds(60)));
  }
  void stop() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_TRUE(process->wait(std::chrono::seconds(60)));
    process.reset();
  }
  ~RunningApp() { stop(); }
};

// The names in a folder (none when it cannot be read).
inline std::set<std::string> folders_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

}  // namespace drelva::test
