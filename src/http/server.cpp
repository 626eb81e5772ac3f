#include "http/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/deferred.h"
#include "log.h"
#include "util/text.h"

namespace drelva::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Percent-decoding of the path; malformed escapes are kept as they are.
std::string decode_path(std::string_view s) { return *percent_decode(s, false, false); }

}  // namespace

struct Server::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::thread_pool workers;
  Dispatch dispatch;
  ServerOptions opts;
  std::vector<std::thread> io_threads;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  bool done = false;
  unsigned short port = 0;

  Impl(ServerOptions o, Dispatch d)
      : ioc(static_cast<int>(std::max(1u, o.io_threads))),
        acceptor(ioc),
        workers(std::max(1u, o.worker_threads)),
        dispatch(std::move(d)),
        opts(o) {}

  // Deferred replies whose connection waits; dropped on stop so no connection outlives the
  // I/O context.
  std::mutex waiting_mu;
  std::map<const Deferred*, std::weak_ptr<Deferred>> waiting;
  bool refuse_waits = false;

  bool wait_for(const std::shared_ptr<Deferred>& d) {
    std::lock_guard lock(waiting_mu);
    if (refuse_waits) return false;
    waiting.emplace(d.get(), d);
    return true;
  }

  void accept();
  void start();
  void stop();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse_too_large();
    if (ec) return close();
    auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return handle();
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->refuse_too_large();
      if (ec) return self->close();
      self->handle();
    });
  }

  void refuse_too_large() {
    Response r = Response::text(413, kBodyLimitText);
    lingering_ = true;
    write(std::move(r), false, 11, false);
  }

  // After refusing a body the client may still be sending it: read and drop what comes (up to a
  // bound) so closing does not reset the connection before the client has read the answer.
  void drain() {
    stream_.expires_after(std::chrono::seconds(5));
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxDrain) {
        self->stream_.close();
        return;
      }
      self->drain();
    });
  }

  void handle() {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view t = req.target;
    auto q = t.find('?');
    req.path = decode_path(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& f : msg) req.headers.emplace_back(ascii_lower(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();
    bool head = msg.method() == bhttp::verb::head;
    stream_.expires_never();
    net::post(impl_.workers, [self = shared_from_this(), req = std::move(req), keep_alive, version, head]() mutable {
      Response r;
      try {
        r = self->impl_.dispatch(std::move(req));
      } catch (const std::exception& e) {
        log::error(log::kServer, "request handler failed: {}", e.what());
        r = Response::text(500, "Internal Server Error");
      } catch (...) {
        log::error(log::kServer, "request handler failed");
        r = Response::text(500, "Internal Server Error");
      }
      self->deliver(std::move(r), keep_alive, version, head);
    });
  }

  // The write path after the handler returned: an immediate Response is written now; a deferred
  // one when its producer hands it over (the connection waits, no worker does).
  void deliver(Response r, bool keep_alive, unsigned version, bool head) {
    if (!r.deferred) {
      net::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r), keep_alive, version, head]() mutable {
        self->write(std::move(r), keep_alive, version, head);
      });
      return;
    }
    auto pending = std::move(r.deferred);
    if (!impl_.wait_for(pending)) return;  // stopping: the connection is dropped
    pending->on_ready([self = shared_from_this(), key = pending.get(), keep_alive, version, head](Response&& late) mutable {
      auto& impl = self->impl_;
      std::lock_guard lock(impl.waiting_mu);
      impl.waiting.erase(key);
      // Stopping: the stop waits on this reply's lock, and the connection goes with this sink.
      if (impl.refuse_waits) return;
      auto s = std::move(self);  // the sink keeps no reference once the write is queued
      auto ex = s->stream_.get_executor();
      net::post(ex, [s = std::move(s), late = std::move(late), keep_alive, version, head]() mutable {
        s->write(std::move(late), keep_alive, version, head);
      });
    });
  }

  void write(Response r, bool keep_alive, unsigned version, bool head) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) res->insert(k, v);
    res->keep_alive(keep_alive);
    if (head) {
      // The length the GET would have sent, without the body itself.
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    auto on_done = [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (!ec && self->lingering_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->drain();
      }
      if (ec || !keep_alive) return self->close();
      self->read_header();
    };
    if (head) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
      bhttp::async_write_header(stream_, *sr, [sr, on_done](beast::error_code ec, std::size_t n) { on_done(ec, n); });
    } else {
      bhttp::async_write(stream_, *res, on_done);
    }
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  static constexpr std::size_t kMaxDrain = 64 * 1024 * 1024;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool lingering_ = false;
  std::size_t drained_ = 0;
  std::array<char, 16384> discard_{};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server::Impl& impl_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      log::warn(log::kServer, "accept failed: {}", ec.message());
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

void Server::Impl::start() {
  {
    std::lock_guard lock(mu);
    if (started) return;
    started = true;
  }
  accept();
  for (unsigned i = 0; i < std::max(1u, opts.io_threads); ++i)
    io_threads.emplace_back([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log::error(log::kServer, "server thread error: {}", e.what());
        }
      }
    });
}

void Server::Impl::stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  net::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  ioc.stop();
  for (auto& t : io_threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers.stop();
  workers.join();
  std::map<const Deferred*, std::weak_ptr<Deferred>> left;
  {
    std::lock_guard lock(waiting_mu);
    refuse_waits = true;
    left.swap(waiting);
  }
  for (auto& [_, w] : left)
    if (auto d = w.lock()) d->abandon();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->done; });
}

std::expected<std::unique_ptr<Server>, std::string> Server::bind(const std::string& address, unsigned short port,
                                                                Dispatch dispatch, ServerOptions opts) {
  auto impl = std::make_unique<Impl>(opts, std::move(dispatch));
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return std::unexpected(ec.message());
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned short Server::port() const { return impl_->port; }

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

std::expected<void, std::string> Server::run(std::stop_token st) {
  impl_->start();
  std::stop_callback cb(st, [this] { impl_->stop(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->done; });
  return {};
}

}  // namespace drelva::http
