// Deferred AI-chat sends under load. The backend runs in a forked child (so its resident memory
// is its own); this process runs a fake OpenAI server that answers after 200 ms and the clients.
// Prints, for 64 and 256 concurrent sends: the send latency as a ratio to the fake's 200 ms
// (goal p99 <= 1.05), the latency of another route meanwhile (goal p99 < 20 ms), and resident
// memory per waiting send (goal < 128 KiB); then the time a long stored history adds to a send
// (goal < 50 ms at 10,000 messages, growing linearly).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_backend.h"
#include "desktop/activation.h"
#include "auth/tokens.h"
#include "desktop/backend.h"
#include "db/query.h"
#include "routes/mod.h"
#include "desktop/secrets.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/time.h"

using namespace drelva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Every latency is divided by this to give a ratio: a send that takes 210 ms counts as 1.05.
constexpr int kDelayMs = 200;

// The port field stays zero, so the system picks a free port at bind; getsockname then reads back
// which one, and the caller gets it through `port`.
int listen_loopback(unsigned short& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The backlog is larger than the 256 clients that connect at once, so a burst can queue until
  // the accept loop reaches it.
  listen(fd, 1024);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a peer that has closed into a false return instead of a SIGPIPE that would
// end the process.
bool write_all(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one HTTP message (head and Content-Length body) from fd into out; false at EOF. Linear in
// the message's size: a long history's request is a megabyte.
bool read_message(int fd, std::string& buf, std::string& out) {
  char tmp[65536];
  // `need` is the full size of the message, npos until the blank line after the head is found;
  // `scanned` is where the next search for that line starts.
  size_t scanned = 0, need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n", scanned);
      if (end != std::string::npos) {
        size_t len = 0;
        auto head = std::string_view(buf).substr(0, end);
        // Leaving out the first letter matches both Content-Length and content-length; the second
        // search covers a small l. The pattern is 14 characters long, hence cl + 14, and stoul
        // skips the space before the number.
        auto cl = head.find("ontent-Length:");
        if (cl == std::string::npos) cl = head.find("ontent-length:");
        if (cl != std::string::npos) len = std::stoul(std::string(head.substr(cl + 14, 24)));
        // With the head ending at offset 80 and a Content-Length of 24, the message is 80 + 4 + 24
        // = 108 bytes. Without the header the body counts as empty.
        need = end + 4 + len;
      } else {
        // The blank line may be split between two reads, so the last three bytes are searched
        // again: after 100 bytes the next search starts at 97. Starting from 0 each time would
        // make a long head quadratic.
        scanned = buf.size() < 3 ? 0 : buf.size() - 3;
      }
    }
    if (need != std::string::npos && buf.size() >= need) {
      out = buf.substr(0, need);
      // Bytes past this message stay in `buf` for the next call, so the caller must pass the same
      // buffer for the whole life of a connection.
      buf.erase(0, need);
      return true;
    }
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// The fake OpenAI server: one thread per connection, answers after kDelayMs, or holds every
// answer while `hold` is set.
struct FakeOpenAi {
  int fd;
  unsigned short port = 0;
  // Guards `hold` and `held`. The one condition variable carries both signals: a serving thread
  // tells main that `held` grew, and main tells the serving threads that `hold` was cleared.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  size_t held = 0;

  // Listening starts here, before run(), so the port is known early and connections made in
  // between wait in the backlog.
  FakeOpenAi() { fd = listen_loopback(port); }
  // Starts the detached accept thread and returns at once. The threads keep `this`, so the object
  // must stay alive while they run.
  void run() {
    std::thread([this] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  void serve(int c) {
    std::string buf, msg;
    static const std::string body =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"The answer."},"finish_reason":"stop"}]})";
    while (read_message(c, buf, msg)) {
      {
        std::unique_lock lock(mu);
        if (hold) {
          ++held;
          cv.notify_all();
          cv.wait(lock, [&] { return !hold; });
          --held;
        }
      }
      // The sleep comes after the lock is released, so connections wait side by side; under the
      // lock, 64 requests would take 64 * 200 ms = 12.8 s. A held request starts its delay only
      // once it is let go.
      std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!write_all(c, res)) break;
    }
    close(c);
  }
};

// The status stays 0 when the connection fails or no complete response arrives.
struct HttpResult {
  int status = 0;
  std::string body;
};

// Sends one request on a connection of its own and blocks until the response is complete, so a
// time taken around it includes the connect.
HttpResult request(unsigned short port, const std::string& method, const std::string& target,
                   const std::string& token, const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  HttpResult r;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  write_all(fd, req);
  std::string buf, msg;
  if (read_message(fd, buf, msg) && msg.size() > 12) {
    // In "HTTP/1.1 200 OK" the code is the three characters from offset 9; the size check above
    // makes sure they are there.
    r.status = std::stoi(msg.substr(9, 3));
    r.body = msg.substr(msg.find("\r\n\r\n") + 4);
  }
  close(fd);
  return r;
}

// Sorts its own copy and takes the nearest rank. For 320 samples and p = 0.99 that is 0.99 * 319 +
// 0.5 = 316.31, so index 316; for five samples the median is index 2. No samples give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The backend child: serves until its standard input closes; prints port and token first.
[[noreturn]] void run_backend(const fs::path& root, int out_fd) {
  // The seeding route is registered before the backend starts serving, and it exists only in this
  // child process.
  routes::set_extra_routes([](http::Router& r, const std::shared_ptr<const AppState>& st) {
    // Seeds a chat's history with n alternating messages.
    r.add("POST", "/api/bench/seed/:id/:n", http::Access::Public, [st](http::Ctx& ctx) {
      auto conn = st->db->get();
      auto sid = db::query_one(conn->db(), "SELECT id FROM ai_chat_sessions WHERE widget_id = $1",
                               [](const db::Row& r) { return r.text("id"); }, ctx.param("id"));
      // All rows go into one transaction, so seeding 10,000 messages costs one commit.
      auto tx = db::Tx::begin(*conn);
      int n = std::stoi(ctx.param("n"));
      // Times start an hour back and step by a microsecond: 10,000 messages span 10 ms, keep their
      // order and are older than the sends that follow.
      auto t0 = std::chrono::system_clock::now() - std::chrono::hours(1);
      for (int i = 0; i < n; ++i)
        (void)db::exec(tx->db(),
                       "INSERT INTO ai_chat_messages (id, session_id, role, content, created_at) VALUES ($1, $2, $3, $4, $5)",
                       new_uuid(), *sid, i % 2 ? "assistant" : "user",
                       "A message of ordinary length, a sentence or two of chat " + std::to_string(i),
                       format_time(t0 + std::chrono::microseconds(i)));
      (void)tx->commit();
      return http::Response::text(200, "ok");
    });
  });
  auto b = bench::bench_backend(root);
  // The server gets port 0 and runs on its own thread; the loop below polls until bound_port is
  // set, because the line for the parent needs the real number.
  std::jthread task([b](std::stop_token st) { (void)serve_backend(*b, st, 0); });
  while (b->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string guest_id;
  {
    auto state = current_workspace_state(*b);
    auto conn = state->db->get();
    guest_id = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                             [](const db::Row& r) { return r.text("id"); })
                   .value_or("");
  }
  // One line, "port token": the parent reads up to the newline and splits at the first space. The
  // token is signed with the same secret that bench_backend sets as jwt_secret.
  std::string line = std::to_string(b->bound_port.load()) + " " +
                     create_token("bench-secret", guest_id, "guest", std::nullopt).value_or("") + "\n";
  if (::write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  task.request_stop();
  task.join();
  // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
  _exit(0);
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("drelva-ai-bench-" + new_uuid());
  fs::create_directories(root / "data");
  fs::create_directories(root / "config");
  FakeOpenAi fake;
  // Must be set before the fork, since the child gets its environment from there.
  setenv("DRELVA_OPENAI_BASE_URL", ("http://127.0.0.1:" + std::to_string(fake.port) + "/v1").c_str(), 1);

  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return 1;
  // The fork comes before fake.run() and any other thread: only the calling thread exists in the
  // child, and a lock held by another would stay locked there.
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    // The child must drop its copy of the write end, or its standard input would never reach EOF
    // when the parent closes in[1].
    close(in[1]);
    close(out[0]);
    run_backend(root, out[1]);
  }
  close(in[0]);
  close(out[1]);
  fake.run();
  std::string first;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
  unsigned short port = static_cast<unsigned short>(std::stoi(first.substr(0, first.find(' '))));
  std::string token = first.substr(first.find(' ') + 1);

  auto post = [&](const std::string& target, const ojson& body) {
    return request(port, "POST", target, token, body.dump());
  };
  request(port, "PUT", "/api/users/me/api-keys/openai", token, R"({"api_key":"sk-bench"})");
  auto folder = ojson::parse(post("/api/folders", {{"name", "Bench"}}).body)["id"].get<std::string>();
  auto page = ojson::parse(post("/api/folders/" + folder + "/pages", {{"name", "P"}}).body)["id"].get<std::string>();
  // Makes a new chat widget with an empty history on the shared page, set to the provider whose
  // base URL points at the fake.
  auto new_chat = [&] {
    auto id = ojson::parse(post("/api/pages/" + page + "/widgets", {{"name", "c"}, {"widget_type", "aichat"}}).body)["id"]
                  .get<std::string>();
    request(port, "PUT", "/api/widgets/" + id + "/ai-chat/settings", token, R"({"mode":"byok","provider":"openai"})");
    return id;
  };
  std::string chat = new_chat();
  std::string send_body = R"({"content":"How are you?"})";

  // Resident memory per waiting send, on a backend that has not waited before.
  {
    constexpr size_t n = 256;
    long before = rss_kib(child);
    {
      std::lock_guard lock(fake.mu);
      fake.hold = true;
    }
    std::vector<std::thread> sends;
    for (size_t i = 0; i < n; ++i)
      sends.emplace_back([&] { request(port, "POST", "/api/widgets/" + chat + "/ai-chat/messages", token, send_body); });
    {
      std::unique_lock lock(fake.mu);
      // Goes on only when all 256 requests are parked in the fake at the same moment, so the
      // second reading covers every waiting send.
      fake.cv.wait(lock, [&] { return fake.held >= n; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long during = rss_kib(child);
    {
      std::lock_guard lock(fake.mu);
      fake.hold = false;
    }
    fake.cv.notify_all();
    for (auto& t : sends) t.join();
    // A growth of 16,384 KiB over 256 sends would print as 64 KiB each.
    std::printf("memory: %zu waiting sends, resident %+ld KiB, %.1f KiB per waiting send (goal < 128)\n", n,
                during - before, static_cast<double>(during - before) / n);
  }

  // The floor: the same clients straight to the fake, no backend between (what this machine
  // and the harness cost by themselves, measured in the same run).
  for (size_t n : {64, 256}) {
    std::vector<double> ratios;
    std::mutex mu;
    std::string direct = R"({"model":"m","messages":[{"role":"user","content":"How are you?"}]})";
    for (int round = 0; round < 5; ++round) {
      std::vector<std::thread> sends;
      for (size_t i = 0; i < n; ++i)
        sends.emplace_back([&] {
          auto t0 = Clock::now();
          auto r = request(fake.port, "POST", "/v1/chat/completions", "sk-bench", direct);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          // The time is taken before the lock, so waiting for other threads to store theirs is not
          // counted.
          std::lock_guard lock(mu);
          if (r.status == 200) ratios.push_back(ms / kDelayMs);
        });
      for (auto& t : sends) t.join();
    }
    std::printf("floor, %zu concurrent requests straight to the fake: latency/200ms p50 %.3f p99 %.3f\n", n,
                pct(ratios, 0.5), pct(ratios, 0.99));
  }

  for (size_t n : {64, 256}) {
    std::vector<double> ratios, others;
    std::mutex mu;
    for (int round = 0; round < 5; ++round) {
      std::atomic<bool> done{false};
      // One client asks the other route back to back for as long as the sends run; `done` is set
      // only after all of them have been joined.
      std::thread probe([&] {
        while (!done) {
          auto t0 = Clock::now();
          request(port, "GET", "/api/users/me/api-keys", token);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lock(mu);
          others.push_back(ms);
        }
      });
      std::vector<std::thread> sends;
      for (size_t i = 0; i < n; ++i)
        sends.emplace_back([&] {
          auto t0 = Clock::now();
          auto r = request(port, "POST", "/api/widgets/" + chat + "/ai-chat/messages", token, send_body);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lock(mu);
          if (r.status == 200) ratios.push_back(ms / kDelayMs);
        });
      for (auto& t : sends) t.join();
      done = true;
      probe.join();
      // The threads read `chat` by reference, so it may change only here, after the joins.
      chat = new_chat();  // each round starts from a short history
    }
    std::printf("%zu concurrent sends: %zu ok, latency/200ms p50 %.3f p99 %.3f (goal p99 <= 1.05); "
                "other route p50 %.2f ms p99 %.2f ms (goal p99 < 20)\n",
                n, ratios.size(), pct(ratios, 0.5), pct(ratios, 0.99), pct(others, 0.5), pct(others, 0.99));
  }

  // The time a stored history adds to a send.
  std::vector<std::pair<int, double>> added;
  // The median at 10 messages is the base for the other sizes, so 10 must stay first in the list.
  double base_ms = 0;
  for (int n : {10, 1000, 10000}) {
    std::string c = new_chat();
    request(port, "POST", "/api/bench/seed/" + c + "/" + std::to_string(n), token);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      request(port, "POST", "/api/widgets/" + c + "/ai-chat/messages", token, send_body);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double med = pct(times, 0.5);
    if (n == 10) base_ms = med;
    added.emplace_back(n, med - base_ms);
  }
  // 30 ms added at 10,000 messages gives 30 / 9,990 * 1,000 = 3.003 ms per 1,000. Linear growth
  // shows as similar figures for the two larger sizes; the size of 10 would divide by zero and
  // prints 0.
  for (auto [n, ms] : added)
    std::printf("history of %5d messages: send adds %.2f ms over 10 (%.4f ms per 1,000 messages)\n", n, ms,
                n > 10 ? ms / (n - 10) * 1000 : 0.0);
  std::printf("goal: under 50 ms added at 10,000 messages, growing linearly\n");

  // Closing the pipe ends the child's read loop. Waiting for its exit before removing the folder
  // keeps the database from being deleted under a running backend.
  close(in[1]);
  waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
