#pragma once
// Runs the real executable as a child process with its own environment, standard input as a
// pipe and standard output/error captured to files.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace drelva::test {

class ChildProcess {
 public:
  // `env` replaces the environment entirely (PATH is kept from ours unless given). A
  // `stdout_fd` of 0 or more (a pipe, a terminal) takes the place of the standard output file.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& work_dir, int stdout_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_stdin(const std::string& data);
  void close_stdin();
  void signal(int sig);
  // Waits for the exit; returns the wait status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Polls standard output until it contains `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path out_, err_;
  std::optional<int> status_;
};

// Polls `pred` until true or the time-out passes.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The environment the real executable gets in a throw-away `home`: its data and config folders
// below it, any free port, fixed test secrets; `extra` adds or replaces entries.
std::map<std::string, std::string> app_environment(const std::filesystem::path& home,
                                                   const std::map<std::string, std::string>& extra = {});

// What one `drelva invoke` run gave: its exit status (-1 when it did not exit) and its output.
struct InvokeOutcome {
  int status = -1;
  std::string out, err;
};
// Runs `drelva invoke <words...>` with `env` in `home`, writes `input` to it, waits for its exit.
InvokeOutcome run_invoke(std::vector<std::string> words, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& home, const std::string& input = "");

// The first executable named `name` in a folder of PATH (empty entries skipped).
std::optional<std::filesystem::path> find_on_path(const std::string& name);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& s);

}  // namespace drelva::test
