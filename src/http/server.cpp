#include "http/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>


#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/deferred.h"
#include "base/log.h"
#include "util/descriptors.h"
#include "util/memory.h"
#include "util/text.h"

namespace drelva::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A keep-alive connection waits this long for its next request; a new one only the head deadline.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kHeadDeadline = std::chrono::seconds(10);
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr auto kDrain = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// Percent-decoding of the path; malformed escapes are kept as they are.
std::string decode_path(std::string_view s) { return *percent_decode(s, false, false); }

// A deadline in milliseconds from the environment (tests shorten them), else `fallback`.
std::chrono::milliseconds deadline_from_env(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name)) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

class Session;

// Where a connection is, for choosing which one makes room at the cap.
enum class Phase { Head, Body, Busy, Idle };

}  // namespace

std::size_t connection_cap(std::size_t descriptor_limit) {
  std::size_t reserve = std::max<std::size_t>(128, descriptor_limit / 4);
  if (descriptor_limit <= reserve + 16) return 16;
  return std::min<std::size_t>(descriptor_limit - reserve, 16384);
}

struct Server::Impl {
  // Declared first so they outlive the I/O context and the pool, whose pending handlers hold
  // the last references to sessions.
  struct Conn {
    std::weak_ptr<Session> session;
    Phase phase = Phase::Head;
    std::chrono::steady_clock::time_point since;
    bool evicted = false;
  };
  std::mutex conns_mu;
  std::list<Conn> conns;
  std::size_t live_conns = 0;  // not yet chosen to make room
  // Set by a stop: no new connection or request is taken; `handling` counts the requests
  // dispatched whose answer is not written yet, which the stop waits for. Set under conns_mu,
  // where a request is counted; every answer reads it too, without the lock.
  std::atomic<bool> draining{false};
  std::size_t handling = 0;
  std::condition_variable handled_cv;

  net::io_context ioc;
  // Keeps the I/O threads running while a stop drains: with the acceptor closed, the answers
  // being made on the workers are the only work left, and they are not the context's.
  net::executor_work_guard<net::io_context::executor_type> keep_running{ioc.get_executor()};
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
  // When the stop was asked for: the answers under way get opts.drain from then, not from when
  // the stop got round to waiting for them.
  std::optional<std::chrono::steady_clock::time_point> stop_asked;
  // The stop ran out of time with requests still in their handlers: their worker threads are
  // not joined and the server's state is left in place for them (the process is ending).
  std::atomic<bool> left_running{false};
  unsigned short port = 0;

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

  Impl(ServerOptions o, Dispatch d)
      : ioc(static_cast<int>(std::max(1u, o.io_threads))),
        acceptor(ioc),
        workers(std::max(1u, o.worker_threads)),
        dispatch(std::move(d)),
        opts(o) {}

  bool is_draining() const { return draining.load(); }

  void accept();
  void start();
  void stop();
  // Stops taking connections and requests, closes the connections not being answered, and
  // waits (opts.drain at most, from when the stop was asked) for the answers under way to be
  // written; false when some were not.
  bool drain_connections();
  // Closes one waiting connection when the cap is reached.
  void make_room();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Conns = std::list<Server::Impl::Conn>;

  Session(tcp::socket socket, Server::Impl& impl) : stream_(std::move(socket)), impl_(impl) {}

  ~Session() {
    std::lock_guard lock(impl_.conns_mu);
    end_handling_locked();
    if (registered_) {
      if (!entry_->evicted) --impl_.live_conns;
      impl_.conns.erase(entry_);
    }
  }

  void start() {
    {
      std::lock_guard lock(impl_.conns_mu);
      // Accepted as the server stops: never read (closed with this session).
      if (impl_.draining) return;
      impl_.conns.push_back({weak_from_this(), Phase::Head, std::chrono::steady_clock::now(), false});
      entry_ = std::prev(impl_.conns.end());
      registered_ = true;
      ++impl_.live_conns;
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  // Chosen to make room for a new connection.
  void evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // The server stops: a connection with no answer under way closes now, one being answered
  // once its answer is written.
  void stop_serving() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->handling_) self->close();
    });
  }

 private:
  using BodyState = Request::BodyState;

  void set_phase(Phase p, bool restart_clock) {
    std::lock_guard lock(impl_.conns_mu);
    entry_->phase = p;
    if (restart_clock) entry_->since = std::chrono::steady_clock::now();
  }

  // ---- reading ----

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit applies once the router has let the request go on (read_body).
    parser_->body_limit(boost::none);
    // A new connection has its head deadline from the accept, so one that sends nothing is not
    // kept; the next request of a keep-alive one from its first byte.
    if (buffer_.size() > 0 || !idle_) return read_rest_of_head();
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_rest_of_head();
                            });
  }

  void read_rest_of_head() {
    if (idle_) {
      idle_ = false;
      set_phase(Phase::Head, true);
    }
    stream_.expires_after(impl_.opts.head_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  static bool is_malformed_head(beast::error_code ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow;
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return refuse_head(431, "Request Header Fields Too Large");
      if (is_malformed_head(ec)) return refuse_head(400, "Bad Request");
      return close();
    }
    auto& msg = parser_->get();
    if (msg.count(bhttp::field::host) > 1) return refuse_head(400, "Bad Request");
    if (parser_->is_done()) return dispatch(BodyState::Complete);
    if (auto len = parser_->content_length(); len && *len > kBodyLimit) return dispatch(BodyState::TooLarge);
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) return dispatch(BodyState::Pending);
    read_body();
  }

  void read_body() {
    set_phase(Phase::Body, true);
    parser_->body_limit(kBodyLimit);
    // From the end of the head (or the 100 Continue): trickling bytes do not move it.
    stream_.expires_after(impl_.opts.body_deadline);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->dispatch(BodyState::TooLarge);
      if (ec) return self->close();
      self->dispatch(BodyState::Complete);
    });
  }

  void send_continue() {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser_->get().version());
    stream_.expires_after(kWriteTimeout);
    bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_body();
    });
  }

  // ---- handling ----

  Request make_request(BodyState body_state) {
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
    if (body_state == BodyState::Complete) req.body = std::move(msg.body());
    req.body_state = body_state;
    return req;
  }

  struct Reply {
    bool keep_alive = false;
    bool linger = false;  // the client may still be sending: drain before closing
    unsigned version = 11;
    bool head = false;
  };

  // Runs the request through the dispatcher on a worker thread; the answer comes back here.
  void dispatch(BodyState body_state) {
    // Stopping: a request not yet handed over is not started, so nothing it would do is done.
    if (!begin_handling()) return close();
    auto& msg = parser_->get();
    Reply reply;
    // A body left unread on the wire ends the connection after the answer.
    reply.keep_alive = msg.keep_alive() && body_state != BodyState::TooLarge;
    reply.linger = body_state != BodyState::Complete;
    reply.version = msg.version();
    reply.head = msg.method() == bhttp::verb::head;
    stream_.expires_never();
    net::post(impl_.workers, [self = shared_from_this(), req = make_request(body_state), reply]() mutable {
      self->handle(std::move(req), reply);
    });
  }

  // Where a worker takes its job, on the worker: whatever the handler throws, this caller is
  // answered, and running out of memory ends this request alone. Between that failure and the
  // reserve's release nothing allocates; when even the answer finds no memory, the connection
  // closes with this session.
  void handle(Request req, Reply reply) noexcept {
    const bool pending = req.body_state == BodyState::Pending;
    JobMemory memory;
    Response r;
    bool out_of_memory = false;
    bool failed = false;
    try {
      r = impl_.dispatch(std::move(req));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::exception& e) {
      failed = true;
      log::error(log::kServer, "request handler failed: {}", e.what());
    } catch (...) {
      failed = true;
      log::error(log::kServer, "request handler failed");
    }
    std::string failure;
    if (out_of_memory) release_memory_reserve();
    try {
      if (out_of_memory) {
        failure = out_of_memory_text();
        r = Response::error(AppError::internal(failure));
      } else if (failed) {
        r = Response::text(500, "Internal Server Error");
      }
    } catch (...) {
      return;
    }
    // What the handler built is freed now, before its answer goes out.
    memory.done();
    try {
      deliver(std::move(r), reply, pending);
    } catch (...) {
      return;  // no memory to queue the answer: the connection closes with this session
    }
    if (out_of_memory) log::error(log::kServer, "{}", failure);
  }

  // "out of memory while handling POST /api/folders": the method and path as sent, without the
  // query (its values may carry tokens). The request itself went to the handler; its head is
  // still the parser's, untouched until the answer is written.
  std::string out_of_memory_text() const {
    const auto& msg = parser_->get();
    std::string_view target = msg.target();
    target = target.substr(0, target.find('?'));
    std::string text = "out of memory while handling ";
    text.append(msg.method_string());
    text += ' ';
    for (char c : target) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return text;
  }

  // The write path after the handler returned: an immediate Response is written now; a deferred
  // one when its producer hands it over (the connection waits, no worker does).
  void deliver(Response r, Reply reply, bool pending) {
    if (!r.deferred) {
      net::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r), reply, pending]() mutable {
        // The router lets a request that waits for `100 Continue` go on by answering 100; the
        // request is handed over again once its body is in.
        if (pending && r.status == 100) {
          self->end_handling();
          if (self->impl_.is_draining()) return self->close();
          return self->send_continue();
        }
        if (reply.linger) reply.keep_alive = false;
        self->write(std::move(r), reply);
      });
      return;
    }
    auto waiting = std::move(r.deferred);
    if (!impl_.wait_for(waiting)) return;  // stopping: the connection is dropped
    waiting->on_ready([self = shared_from_this(), key = waiting.get(), reply](Response&& late) mutable {
      auto& impl = self->impl_;
      std::lock_guard lock(impl.waiting_mu);
      impl.waiting.erase(key);
      // Stopping: the stop waits on this reply's lock, and the connection goes with this sink.
      if (impl.refuse_waits) return;
      auto session = std::move(self);  // the sink keeps no reference once the write is queued
      auto executor = session->stream_.get_executor();
      net::post(executor, [session = std::move(session), late = std::move(late), reply]() mutable {
        if (reply.linger) reply.keep_alive = false;
        session->write(std::move(late), reply);
      });
    });
  }

  // Counts the request as being answered, unless the server stops.
  bool begin_handling() {
    std::lock_guard lock(impl_.conns_mu);
    if (impl_.draining) return false;
    entry_->phase = Phase::Busy;
    handling_ = true;
    ++impl_.handling;
    return true;
  }
  void end_handling() {
    std::lock_guard lock(impl_.conns_mu);
    end_handling_locked();
  }
  void end_handling_locked() {
    if (!handling_) return;
    handling_ = false;
    if (--impl_.handling == 0) impl_.handled_cv.notify_all();
  }

  void refuse_head(int status, const char* text) {
    set_phase(Phase::Busy, false);
    write(Response::text(status, text), Reply{.keep_alive = false, .linger = true, .version = 11, .head = false});
  }

  // ---- writing ----

  // The one place an answer is written; afterwards the connection reads its next head, drains
  // and closes, or closes.
  void write(Response r, Reply reply) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(reply.version);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) res->insert(k, v);
    // A stop closes the connection after this answer.
    if (impl_.is_draining()) reply.keep_alive = false;
    res->keep_alive(reply.keep_alive);
    if (reply.head) {
      // The length the GET would have sent, without the body itself.
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    auto on_done = [self = shared_from_this(), res, reply](beast::error_code ec, std::size_t) {
      self->end_handling();
      if (!ec && reply.linger) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->drain();
      }
      // A stop that began while this answer was written ends the connection too.
      if (ec || !reply.keep_alive || self->impl_.is_draining()) return self->close();
      self->idle_ = true;
      self->set_phase(Phase::Idle, true);
      self->read_header();
    };
    if (reply.head) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
      bhttp::async_write_header(stream_, *sr, [sr, on_done](beast::error_code ec, std::size_t n) { on_done(ec, n); });
    } else {
      bhttp::async_write(stream_, *res, on_done);
    }
  }

  // After refusing a request the client may still be sending: read and drop what comes (up to
  // a bound) so closing does not reset the connection before the client has read the answer.
  void drain() {
    set_phase(Phase::Idle, false);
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

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  static constexpr std::size_t kMaxDrain = 64 * 1024 * 1024;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool idle_ = false;
  bool handling_ = false;  // a request was handed over and its answer is not written yet
  std::size_t drained_ = 0;
  std::array<char, 16384> discard_{};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server::Impl& impl_;
  Conns::iterator entry_;
  bool registered_ = false;
};

}  // namespace

void Server::Impl::make_room() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(conns_mu);
    if (live_conns < opts.max_connections) return;
    // The longest wait for a head first, then a body still arriving, then the oldest idle one.
    Conn* best = nullptr;
    auto rank = [](Phase p) { return p == Phase::Head ? 0 : p == Phase::Body ? 1 : p == Phase::Idle ? 2 : 3; };
    for (auto& c : conns) {
      if (c.evicted || c.phase == Phase::Busy) continue;
      if (!best || rank(c.phase) < rank(best->phase) || (rank(c.phase) == rank(best->phase) && c.since < best->since))
        best = &c;
    }
    if (!best) return;  // every connection is being answered: they end soon
    victim = best->session.lock();
    if (!victim) return;
    best->evicted = true;
    --live_conns;
  }
  victim->evict();
}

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
    if (is_draining()) return;  // the socket closes here
    socket.set_option(tcp::no_delay(true), ec);
    make_room();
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
  const bool drained = drain_connections();
  ioc.stop();
  for (auto& t : io_threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers.stop();
  // A handler past the drain may run for any time (a slow query, a lock): the stop does not
  // wait for it, so the whole stop keeps its bound.
  if (drained) workers.join();
  else left_running = true;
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

bool Server::Impl::drain_connections() {
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(mu);
    until = stop_asked.value_or(std::chrono::steady_clock::now()) + opts.drain;
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(conns_mu);
    draining = true;
    for (auto& c : conns)
      if (auto session = c.session.lock()) sessions.push_back(std::move(session));
  }
  if (opts.on_drain) opts.on_drain();
  net::post(ioc, [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });
  for (auto& session : sessions) session->stop_serving();
  sessions.clear();
  std::unique_lock lock(conns_mu);
  if (handled_cv.wait_until(lock, until, [this] { return handling == 0; })) return true;
  log::warn(log::kServer, "stopping with {} requests unanswered after {} ms", handling, opts.drain.count());
  return false;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->stop();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->done; });
  }
  // Handlers still running use it: it goes once they have ended, on a thread of its own (a
  // process that ends first never waits for them).
  if (impl_->left_running)
    std::thread([impl = std::move(impl_)]() mutable {
      impl->workers.join();
      impl.reset();
    }).detach();
}

std::expected<std::unique_ptr<Server>, std::string> Server::bind(const std::string& address, unsigned short port,
                                                                Dispatch dispatch, ServerOptions opts) {
  std::size_t fds = raise_descriptor_limit();
  if (opts.max_connections == 0) opts.max_connections = connection_cap(fds);
  if (opts.head_deadline.count() <= 0) opts.head_deadline = deadline_from_env("DRELVA_HEAD_DEADLINE_MS", kHeadDeadline);
  if (opts.body_deadline.count() <= 0) opts.body_deadline = deadline_from_env("DRELVA_BODY_DEADLINE_MS", kBodyDeadline);
  if (opts.drain.count() <= 0) opts.drain = kDrain;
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

bool Server::left_requests_running() const { return impl_->left_running; }

void Server::run(std::stop_token st) {
  impl_->start();
  {
    // The stop itself runs here, not in the thread that asked for it: that one goes on
    // stopping the rest of the process meanwhile.
    std::stop_callback cb(st, [this] {
      {
        std::lock_guard lock(impl_->mu);
        if (!impl_->stop_asked) impl_->stop_asked = std::chrono::steady_clock::now();
      }
      impl_->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->done || impl_->stop_asked.has_value(); });
  }
  impl_->stop();
}

}  // namespace drelva::http
