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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// A drelva built without sanitizers, whose failed allocations throw std::bad_alloc and whose
// freed memory goes back to its allocator at once: this one, or in a sanitizer build (whose
// allocator ends the process instead, and keeps freed blocks in quarantine) the one
// DRELVA_UNSANITIZED_BIN names (scripts/test sets it to its release build's); nullopt when none.
inline std::optional<std::string> unsanitized_drelva() {
#if defined(__SANITIZE_ADDRESS__)
  const char* named = std::getenv("DRELVA_UNSANITIZED_BIN");
  if (!named || !*named) return std::nullopt;
  return std::string(named);
#else
  return std::string(DRELVA_BIN);
#endif
}

// Why a test that measures unsanitized_drelva()'s memory skips where there is none.
inline constexpr const char* kNoUnsanitizedDrelva =
    "this sanitizer build's allocator keeps freed memory in quarantine; set DRELVA_UNSANITIZED_BIN to a drelva "
    "built without sanitizers (scripts/test does)";

// A field of a running process's status in bytes ("VmSize", "RssAnon", "VmHWM"); 0 when unreadable.
inline std::size_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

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
