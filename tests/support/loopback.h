#pragma once
// Raw sockets on 127.0.0.1 for the tests that need what a well-behaved server never does: a
// port nothing listens on, and a server that writes whatever bytes a test scripts (a body
// shorter than announced, one without an end), and one that never answers in full.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace drelva::test {

// A port on 127.0.0.1 that was free a moment ago (bound, read, closed): for a server a test
// starts, or for a connection that must be refused.
unsigned short free_loopback_port();
// The same port, named for the tests that connect to it and expect a refusal.
inline unsigned short closed_port() { return free_loopback_port(); }

// A socket listening on an ephemeral 127.0.0.1 port, read back into `port`; -1 when none could
// be made.
int listen_loopback(unsigned short& port, int backlog = 16);

// Sends all of `data`; false when the peer went away first.
bool write_all(int fd, std::string_view data);

// Accepts one connection, reads the request head, then hands the socket to `reply`, which
// writes what it likes until it returns; the connection is closed after it.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path) const;

 private:
  std::function<void(int)> reply_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A server that takes every connection and never answers in full: it says nothing (Stall), or
// sends a head promising a long body and then one byte every 200 ms (Trickle), so neither an
// idle limit nor anything but the whole call's time-out ends the call. It stands for any outside
// service (cloud, model provider, search engine, model host) that has stopped answering.
class SlowServer {
 public:
  enum class Mode { Stall, Trickle };
  explicit SlowServer(Mode mode = Mode::Stall);
  ~SlowServer();
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  std::string url(std::string_view path = "") const;
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  // Waits up to `ms` (-1: for ever) for the end of the test; true once it came.
  bool ended(int ms) const;
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  int wake_;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace drelva::test
