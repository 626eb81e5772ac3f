// The managed Ollama server against the fake server of the tests:
// - a pull of 1,000,000 progress lines: the pull task's time against a bare read of the same
//   stream, and the resident memory it adds (only the unfinished line is buffered);
// - start latency: start_ollama until it answers, against the fake's own time to bind its port.
// Goals: pull ratio at most 1.2, memory growth under 1 MiB, start at most 250 ms over the floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/ollama_manager.h"
#include "ai/ollama_models.h"
#include "ai/ollama_process.h"
#include "net/http_client.h"
#include "domain/state.h"
#include "util/ids.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kLines = 1000000;

unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fake's own start: spawn it directly and poll its port every millisecond.
double fake_bind_ms(const fs::path& fake) {
  unsigned short port = free_port();
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    execl(fake.c_str(), fake.c_str(), "serve", nullptr);
    _exit(127);
  }
  while (!accepts(port) && ms_since(start) < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double took = ms_since(start);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return took;
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("drelva-ollama-bench-" + drelva::new_uuid());
  auto fake = fs::path(DRELVA_SOURCE_DIR) / "tests" / "ai" / "fake_ollama.py";
  auto state = std::make_shared<drelva::AppState>();
  state->ollama_dir = dir / "ollama";
  state->ollama_process = std::make_shared<drelva::OllamaProcess>();
  fs::create_directories(state->ollama_dir / "bin");
  fs::create_directories(state->ollama_dir / "models");
  fs::copy_file(fake, drelva::ai::ollama_binary_path(*state));
  fs::permissions(drelva::ai::ollama_binary_path(*state), fs::perms(0755));
  setenv("DRELVA_OLLAMA_PORT", std::to_string(free_port()).c_str(), 1);
  setenv("FAKE_OLLAMA_PULL_LINES", std::to_string(kLines).c_str(), 1);

  double floor_start = fake_bind_ms(drelva::ai::ollama_binary_path(*state));
  auto start = Clock::now();
  auto started = drelva::ai::start_ollama(*state);
  double start_ms = ms_since(start);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("start: %.1f ms, fake's own bind %.1f ms, over the floor %.1f ms (goal <= 250)\n", start_ms,
              floor_start, start_ms - floor_start);

  // Floor: read the same stream and do nothing with it.
  drelva::net::Request bare("POST", drelva::ai::ollama_base_url() + "/api/pull");
  bare.json(drelva::ojson{{"name", "x"}, {"stream", true}});
  bare.timeout = std::chrono::milliseconds(0);
  bare.max_reply_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = 0;
  bare.on_data = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  start = Clock::now();
  auto read = drelva::net::send(bare);
  double floor_pull = ms_since(start);
  if (!read) return 1;

  long rss_before = rss_kib();
  long rss_peak = rss_before;
  start = Clock::now();
  drelva::ai::start_ollama_pull(state, "tiny:latest");
  for (;;) {
    rss_peak = std::max(rss_peak, rss_kib());
    auto progress = drelva::ai::ollama_pull_progress(*state);
    if (progress["done"] == true) {
      if (!progress["error"].is_null()) std::fprintf(stderr, "pull failed: %s\n", progress["error"].dump().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double pull_ms = ms_since(start);
  std::printf("pull of %d lines (%zu bytes): %.0f ms, bare read %.0f ms, ratio %.2f (goal <= 1.2)\n", kLines, bytes,
              pull_ms, floor_pull, pull_ms / floor_pull);
  std::printf("resident memory: %ld KiB before, peak %ld KiB, growth %ld KiB (goal < 1024)\n", rss_before, rss_peak,
              rss_peak - rss_before);
  drelva::ai::stop_ollama_pulls();
  drelva::kill_ollama_child(*state->ollama_process);
  fs::remove_all(dir);
  return 0;
}
