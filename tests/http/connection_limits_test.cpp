// Slow clients against the real executable: with a low descriptor limit, hundreds of
// connections trickling partial heads must not keep ordinary requests out, and a head that
// trickles past its deadline, a connection that sends nothing and a body that stops coming are
// closed.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;

struct App {
  TempDir home;
  std::unique_ptr<ChildProcess> proc;
  int port = 0;

  // Starts the executable under `prlimit --nofile=N:N` and reads its port from the start-up line.
  explicit App(int nofile, std::map<std::string, std::string> extra = {}) {
    auto env = app_environment(home.path(), extra);
    auto prlimit = find_on_path("prlimit");
    if (!prlimit) {
      ADD_FAILURE() << "prlimit (util-linux) is missing";
      return;
    }
    std::string limit = std::to_string(nofile);
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{prlimit->string(), "--nofile=" + limit + ":" + limit, DRELVA_BIN}, env, home.path());
    const std::string prefix = "Drelva is serving http://127.0.0.1:";
    if (!eventually([&] { return proc->stderr_text().find(prefix) != std::string::npos; })) {
      ADD_FAILURE() << "no start-up line: " << proc->stderr_text();
      return;
    }
    auto err = proc->stderr_text();
    port = std::stoi(err.substr(err.find(prefix) + prefix.size()));
  }
  ~App() {
    if (proc) {
      proc->signal(SIGTERM);
      proc->wait();
    }
  }
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a generous bound, so a blocked server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The status of one ordinary request on a fresh connection; 0 when none came.
int ordinary_request(int port) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  std::string head = "GET /api/auth/google/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n\r\n";
  std::string got;
  if (send_all(fd, head)) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

// True once the peer has closed (or reset) the connection.
bool closed_by_peer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(ConnectionLimits, TricklingHeadsDoNotKeepOrdinaryRequestsOut) {
  App app(256);
  ASSERT_GT(app.port, 0);
  std::vector<int> slow;
  std::string partial = "GET /api/auth/google/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) + "\r\n";
  for (int i = 0; i < 400; ++i) {
    int fd = connect_to(app.port);
    ASSERT_GE(fd, 0) << i;
    send_all(fd, partial);
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ordinary_request(app.port), 200) << "round " << round << " request " << i;
  }
  // Room was made by closing the trickling connections, not by refusing the new ones.
  EXPECT_TRUE(eventually([&] {
    int closed = 0;
    for (int fd : slow) closed += closed_by_peer(fd) ? 1 : 0;
    return closed >= 400 - 256;
  }));
  for (int fd : slow) ::close(fd);
}

TEST(ConnectionLimits, HeadDeadlineClosesATricklingConnection) {
  App app(1024, {{"DRELVA_HEAD_DEADLINE_MS", "500"}});
  ASSERT_GT(app.port, 0);
  int fd = connect_to(app.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /api/auth/google/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) + "\r\n"));
  // One byte every 50 ms would keep an idle timer alive for ever; the deadline must not move.
  bool closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && std::chrono::steady_clock::now() < end) {
    ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = closed_by_peer(fd);
  }
  EXPECT_TRUE(closed);
  ::close(fd);
  // The server itself goes on.
  EXPECT_EQ(ordinary_request(app.port), 200);
}

TEST(ConnectionLimits, ASilentConnectionAndAStalledBodyAreClosedAtTheirDeadlines) {
  App app(1024, {{"DRELVA_HEAD_DEADLINE_MS", "1000"}, {"DRELVA_BODY_DEADLINE_MS", "1000"}});
  ASSERT_GT(app.port, 0);
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"a connection that sends no byte", ""},
      {"a body promised and stopped",
       "PUT /api/widgets/x/text HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) +
           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"content\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(app.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.sent));
    // Well inside the 75 s a connection waits between requests; nothing more is sent.
    pollfd readable{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 60'000), 1) << "still open after 60 s";
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_EQ(ordinary_request(app.port), 200);
}

// The body's deadline is read apart from the head's: with a minute for the head and a second
// for the body, a body that stops is closed long before the head's minute is out.
TEST(ConnectionLimits, TheBodyDeadlineIsItsOwn) {
  App app(1024, {{"DRELVA_HEAD_DEADLINE_MS", "60000"}, {"DRELVA_BODY_DEADLINE_MS", "1000"}});
  ASSERT_GT(app.port, 0);
  int fd = connect_to(app.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "PUT /api/widgets/x/text HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) +
                               "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"content\":"));
  pollfd readable{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 30'000), 1) << "still open after 30 s";
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

}  // namespace
}  // namespace drelva::test
