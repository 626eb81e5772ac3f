#pragma once
// The HTTP/1.1 server: Beast on an Asio io_context with a few I/O threads; every request is
// handed to a worker pool so a slow handler never stalls the sockets. Keep-alive, a 2 MiB body
// limit and `Expect: 100-continue` are handled here.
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
};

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
  // Serves until the token is stopped or stop() is called; returns an error text when serving
  // failed.
  std::expected<void, std::string> run(std::stop_token st = {});
  // Starts serving on background threads and returns at once (tests, benchmarks).
  void start();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelva::http
