#pragma once
// The HTTP/1.1 server: Beast on an Asio io_context with a few I/O threads; every request is
// handed to a worker pool so a slow handler never stalls the sockets.
//
// A request goes through the router on its head first and only then has its body read (up to
// 2 MiB), so the Host check and authentication answer before a body is accepted: a body over
// the limit is dropped, never buffered, and answered 413 by the router after those checks;
// `Expect: 100-continue` is answered only once the router lets the request go on.
//
// Connections are bounded so slow clients cannot take every descriptor: the soft descriptor
// limit is raised to the hard one, a head must be complete 10 s after the accept (on a
// keep-alive connection after its first byte), a body 30 s after its head, and at the
// connection cap a new connection makes room by closing the one that has waited longest for its
// head, else the oldest idle keep-alive one.
//
// A stop answers what it started: it stops accepting, closes the connections not being
// answered, lets the requests already handed to a handler finish and write their answers (5 s
// at most), and only then ends; a request not yet handed over is never started.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "http/handler.h"

namespace drelva::http {

inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr const char* kBodyLimitText = "Failed to buffer the request body: length limit exceeded";

struct ServerOptions {
  unsigned io_threads = 2;
  unsigned worker_threads = 8;
  // Open connections at most; 0 derives the cap from the descriptor limit.
  std::size_t max_connections = 0;
  // Time a head may take from the accept (or a keep-alive connection's next first byte); 0 takes
  // DRELVA_HEAD_DEADLINE_MS (tests) or 10 s.
  std::chrono::milliseconds head_deadline{0};
  // Time a body may take from the end of its head; 0 takes DRELVA_BODY_DEADLINE_MS or 30 s.
  std::chrono::milliseconds body_deadline{0};
  // Time a stop waits for the answers under way; 0 is 5 s.
  std::chrono::milliseconds drain{0};
  // Test-only: called by a stop once no request may start any more, before the open connections
  // are told, so a test can hold the stop at that moment.
  std::function<void()> on_drain = nullptr;
};

// The connection cap for a descriptor limit: room is left for the database, the browser pipe
// and outgoing calls.
std::size_t connection_cap(std::size_t descriptor_limit);

class Server {
 public:
  // Called on a worker thread for every request; the port is the one the server listens on.
  using Dispatch = std::function<Response(Request&&)>;

  // Binds and listens on address:port (port 0 picks a free one). The error text is the
  // system's own.
  static std::expected<std::unique_ptr<Server>, std::string> bind(const std::string& address, unsigned short port,
                                                                  Dispatch dispatch, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const;
  // Serves until the token is stopped or stop() is called. A stop waits `drain` for the requests
  // being handled; one still in its handler then is left to finish on its own (see below).
  void run(std::stop_token st = {});
  // After a stop: requests were still in their handlers when the drain ran out. Their threads
  // go on, and the server's state stays for them until they end (past the destructor): a
  // process that ends now should end without running its static destructors.
  bool left_requests_running() const;
  // Starts serving on background threads and returns at once (tests, benchmarks).
  void start();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelva::http
