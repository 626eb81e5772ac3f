/*
 * Loopback TCP helpers and two small servers for exercising HTTP clients. RawServer takes one
 * connection, reads the request head and hands the socket to a callback. SlowServer takes many,
 * each on its own thread, and either trickles a body or stays silent until it is destroyed. Its
 * threads stop through a shared eventfd that the destructor writes.
 */
#include "support/loopback.h"

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drelva::test {
namespace {

// Binds a socket to an ephemeral loopback port; the port is read back into `port`.
int bind_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int listen_loopback(unsigned short& port, int backlog) {
  int fd = bind_loopback(port);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The socket is closed before returning, so nothing reserves the port for the caller.
unsigned short free_loopback_port() {
  unsigned short port = 0;
  ::close(bind_loopback(port));
  return port;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into a false return instead of a SIGPIPE that would
    // end the process. A send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawServer::RawServer(std::function<void(int fd)> reply) : reply_(std::move(reply)) {
  listen_fd_ = bind_loopback(port_);
  ::listen(listen_fd_, 4);
  thread_ = std::thread([this] {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buffer[4096];
    // Searches all bytes so far, since the blank line may be split between two reads. A request
    // body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // Runs even if the client closed before finishing its head. The descriptor is closed right
    // after, so the callback must leave it open.
    reply_(fd);
    ::close(fd);
  });
}

// The shutdown wakes an accept() still waiting for a client, so the join can finish; closing alone
// would not.
RawServer::~RawServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

SlowServer::SlowServer(Mode mode) : mode_(mode), wake_(::eventfd(0, EFD_CLOEXEC)) {
  listen_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SlowServer::~SlowServer() {
  std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  // Joined first, so no connection thread can be added while the list is being joined.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& t : connections_) t.join();
  ::close(listen_);
  ::close(wake_);
}

std::string SlowServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool SlowServer::ended(int ms) const {
  // Polls without reading, so the eventfd stays readable and every thread sees the end. An `ms` of
  // -1 waits without limit.
  pollfd p{wake_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void SlowServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so stopping wins when both are ready.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void SlowServer::serve(int fd) {
  if (mode_ == Mode::Trickle &&
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")) {
    // One space each 200 ms keeps data flowing, yet the announced 1000000 bytes would take about
    // 55 hours. A client that leaves ends the loop through a failed write.
    while (!ended(200) && write_all(fd, " ")) {
    }
  } else {
    (void)ended(-1);
  }
  ::close(fd);
}

}  // namespace drelva::test
