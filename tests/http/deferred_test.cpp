// Deferred replies through the real server: the handler returns at once, the reply comes later
// from another thread with the router's layers applied, and waiting replies hold no worker.
#include "http/deferred.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "routes/mod.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

// The producer ends of the deferred replies the test route handed out.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<http::Later> later;

  void add(http::Later l) {
    std::lock_guard lock(mu);
    later.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return later.size() >= n; });
  }
  std::vector<http::Later> take() {
    std::lock_guard lock(mu);
    return std::exchange(later, {});
  }
};

Pending* pending = nullptr;

class DeferredReply : public ::testing::Test {
 protected:
  void SetUp() override {
    pending = &pending_;
    routes::set_extra_routes([](http::Router& r, const std::shared_ptr<const AppState>&) {
      r.add("GET", "/test/later", http::Access::Public, [](http::Ctx&) {
        auto [reply, later] = http::defer();
        pending->add(later);
        return reply;
      });
      // Completed before the handler even returns: the layers still run.
      r.add("GET", "/test/early", http::Access::Public, [](http::Ctx&) {
        auto [reply, later] = http::defer();
        later.reply(http::Response::text(201, "early"));
        return reply;
      });
      // The producer is dropped without answering.
      r.add("GET", "/test/forgotten", http::Access::Public, [](http::Ctx&) {
        auto [reply, later] = http::defer();
        std::thread([l = std::move(later)] {}).join();
        return reply;
      });
    });
    srv_ = std::make_unique<TestServer>();
    routes::set_extra_routes({});
  }
  void TearDown() override {
    srv_.reset();
    pending = nullptr;
  }

  Pending pending_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(DeferredReply, ManyWaitingRepliesHoldNoWorkerAndArriveWithTheLayers) {
  constexpr size_t kWaiting = 24;  // three times the worker pool
  std::string origin = "http://127.0.0.1:" + std::to_string(srv_->port());
  std::vector<std::future<TestResponse>> calls;
  for (size_t i = 0; i < kWaiting; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return http_request(srv_->port(), "GET", "/test/later", "", {{"Origin", origin}, {"X-N", std::to_string(i)}});
    }));
  ASSERT_TRUE(pending_.wait_for_count(kWaiting));

  // Every worker would be busy if the waits held them; another route answers meanwhile.
  auto other = srv_->get("/api/users/me/api-keys", srv_->guest_token());
  EXPECT_EQ(other.status, 200) << other.body;

  auto later = pending_.take();
  for (size_t i = 0; i < later.size(); ++i) later[i].reply(http::Response::text(200, "late " + std::to_string(i)));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("late ")) << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_TRUE(r.header("vary").has_value());
  }
}

TEST_F(DeferredReply, EarlyForgottenAndErrorRepliesAreAnswered) {
  auto early = srv_->get("/test/early");
  EXPECT_EQ(early.status, 201);
  EXPECT_EQ(early.body, "early");
  EXPECT_TRUE(early.header("vary").has_value());

  auto forgotten = srv_->get("/test/forgotten");
  EXPECT_EQ(forgotten.status, 500);

  auto call = std::async(std::launch::async, [&] { return srv_->get("/test/later"); });
  ASSERT_TRUE(pending_.wait_for_count(1));
  pending_.take()[0].reply(Result<http::Response>(fail(AppError::bad_request("nope"))));
  auto r = call.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "nope");
}

TEST_F(DeferredReply, StoppingTheServerWhileAReplyWaitsClosesTheConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), srv_->port()});
  std::string head = "GET /test/later HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv_->port()) + "\r\n\r\n";
  asio::write(sock, asio::buffer(head));
  ASSERT_TRUE(pending_.wait_for_count(1));
  auto later = pending_.take();
  srv_->stop();
  later[0].reply(http::Response::text(200, "too late"));  // the connection is gone: nothing happens
  boost::system::error_code ec;
  std::string got;
  asio::read(sock, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace drelva::test
