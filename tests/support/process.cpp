/*
 * Starts programs with fork and execve, feeds them through a pipe and reads their output back from
 * files in the work folder. The state that matters is `status_`: wait() fills it once the child
 * has been reaped, and signal() and the destructor check it before they touch the pid. run_invoke
 * shows the usual order: write the input, close it, wait, then read the captured text.
 */
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/ids.h"

namespace drelva::test {
namespace fs = std::filesystem;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const fs::path& work_dir, int stdout_fd) {
  out_ = work_dir / ("child-" + new_uuid() + ".out");
  err_ = work_dir / ("child-" + new_uuid() + ".err");
  if (!env.count("PATH") && std::getenv("PATH")) env["PATH"] = std::getenv("PATH");
  // Lets a child built with sanitizers run under the runner's options, unless the caller gave its
  // own.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (!env.count(keep) && std::getenv(keep)) env[keep] = std::getenv(keep);
  int in_pipe[2];
  // Close-on-exec keeps the write end out of other children; one holding a copy would stop
  // close_stdin() from ending this child's input. dup2 clears the flag on descriptor 0, so that
  // copy survives execve.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into `env_strings` and `argv`, so both must be complete before this and
  // stay unchanged until execve. The null at the end of each is how execve finds its length.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With a `stdout_fd` the output file is still created but stays empty, and so does
    // stdout_text().
    dup2(stdout_fd >= 0 ? stdout_fd : o, 1);
    dup2(e, 2);
    // The signal mask survives execve as well, so a signal blocked in the runner would stay
    // blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A runner started in the background of a shell ignores SIGINT and SIGQUIT, and an ignored
    // signal stays ignored across exec: the signals the tests send must reach the child.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    // execve takes a path and doesn't search PATH. It returns only on failure; _exit then ends the
    // copy without running the runner's exit handlers or flushing its buffers, and the parent sees
    // status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
}

// Kills a child not yet reaped and waits for it, so that no zombie remains, before its output
// files go.
ChildProcess::~ChildProcess() {
  close_stdin();
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove(out_, ec);
  fs::remove(err_, ec);
}

// A pipe may take part of the data, so the loop goes on from `off`. A failed write ends it without
// a report.
void ChildProcess::write_stdin(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

// Once reaped, the pid may belong to another process: never signal it.
void ChildProcess::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// Polls every 10 ms and looks at least once, even with a zero time-out. The result is kept because
// a child can be reaped only once. It is the raw wait status: exit code 2 arrives as 512 and needs
// WEXITSTATUS.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return st;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::stdout_text() const { return read_text(out_); }
std::string ChildProcess::stderr_text() const { return read_text(err_); }

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return stdout_text().find(needle) != std::string::npos; }, timeout);
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::map<std::string, std::string> app_environment(const std::filesystem::path& home,
                                                   const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "xdg-data").string()},
      {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
      {"DRELVA_PORT", "0"},
      {"DRELVA_TOKEN_SECRET", "test-token-secret"},
      {"API_KEY_ENC_SECRET", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

InvokeOutcome run_invoke(std::vector<std::string> words, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& home, const std::string& input) {
  words.insert(words.begin(), {DRELVA_BIN, "invoke"});
  ChildProcess client(words, env, home);
  client.write_stdin(input);
  client.close_stdin();
  // Only a hang should trip this: a 257 MiB import under the sanitizers on a busy machine
  // takes minutes, and the test runner's own limit stands above it.
  auto status = client.wait(std::chrono::minutes(10));
  InvokeOutcome o;
  // A time-out or a death by signal leaves the status at -1.
  if (status && WIFEXITED(*status)) o.status = WEXITSTATUS(*status);
  o.out = client.stdout_text();
  o.err = client.stderr_text();
  return o;
}

}  // namespace drelva::test
