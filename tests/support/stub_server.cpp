/*
 * Serves scripted answers with blocking calls: one thread accepts, and each connection gets a
 * worker that runs Impl::serve until the client closes or asks for no keep-alive. The mutex guards
 * the handler, the log and the worker list, which the test's thread and the server's threads
 * share. Shutdown stops the accept thread first, then joins the workers.
 */
#include "support/stub_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>

namespace drelva::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct StubServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  Handler handler;
  std::vector<StubRequest> log;
  std::vector<std::thread> workers;

  void serve(tcp::socket sock) {
    beast::error_code ec;
    // Lives outside the loop because a read may already have taken in the start of the
    // connection's next request.
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) return;
      StubRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      // The handler is copied under the lock and called outside it, so a slow one doesn't hold up
      // other connections and it may itself call requests() or set_handler().
      Handler h;
      {
        std::lock_guard lock(mutex);
        log.push_back(r);
        h = handler;
      }
      StubResponse out = h ? h(r) : StubResponse{404, "", "text/plain", {}, 0};
      if (out.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::content_type, out.content_type);
      // Set after the content type, so a Content-Type among the scripted headers replaces it.
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = out.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

StubServer::StubServer(Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 let the system choose; read the choice back. The socket already listens, so clients can
  // connect before the accept thread runs.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] {
    while (!impl_->stopping) {
      beast::error_code ec;
      tcp::socket sock(impl_->io);
      impl_->acceptor.accept(sock, ec);
      // Also drops the connection the destructor makes to wake this accept.
      if (ec || impl_->stopping) break;
      std::lock_guard lock(impl_->mutex);
      impl_->workers.emplace_back([this, s = std::move(sock)]() mutable { impl_->serve(std::move(s)); });
    }
  });
}

StubServer::~StubServer() {
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // The accept thread has ended, so the list can't grow any more. Joining happens outside the lock
  // because a worker needs the mutex to log its request.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

std::string StubServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void StubServer::set_handler(Handler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(h);
}

}  // namespace drelva::test
