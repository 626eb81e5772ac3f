// The server's own limits through the real backend: the order of the answers for an oversized
// body (Host check, then authentication, then 413), `Expect: 100-continue` only once a request
// may go on, and the answers to malformed heads.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "http/server.h"
#include "support/process.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

namespace net = boost::asio;

// One raw exchange: sends `head`, then `body` (if any), then reads until the server closes.
// Returns everything the server sent.
std::string exchange(unsigned short port, const std::string& head, const std::string& body = "") {
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  // The writes report errors here instead of throwing. The server may answer and close before it
  // has taken the whole body, and the answer must still be read after such a failed write.
  boost::system::error_code ec;
  net::write(sock, net::buffer(head), ec);
  if (!body.empty()) net::write(sock, net::buffer(body), ec);
  std::string got;
  char buf[16384];
  // The loop ends when the connection closes, not when a reply is complete. A request whose reply
  // would leave the connection open should therefore ask for "Connection: close".
  for (;;) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

std::string json_of_size(size_t n) {
  std::string s = R"({"name":")";
  // The opening is 9 bytes and the closing 2, so n = 20 gets 9 x's. n must be at least 11, or the
  // subtraction wraps round.
  s += std::string(n - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

// The body in chunks of 64 KiB.
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 65536) {
    auto piece = body.substr(i, 65536);
    // The chunk size is written in hex. A body of 70000 bytes becomes a chunk headed "10000"
    // (65536 bytes) and one headed "1170" (4464 bytes), followed by the zero chunk that ends the
    // body.
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

int status_of(const std::string& reply) {
  // The last status line: a 100 Continue may come first.
  auto pos = reply.rfind("HTTP/1.1 ");
  // Skips the 9 characters of the marker and reads the three digits after it. 0 means that the
  // server sent no status line at all.
  return pos == std::string::npos ? 0 : std::stoi(reply.substr(pos + 9, 3));
}

TEST(ServerLimits, OversizedBodiesAnswerInTheOrderOfTheChecks) {
  TestServer srv;
  std::string token = srv.guest_token();
  std::string own_host = "127.0.0.1:" + std::to_string(srv.port());
  std::string own_origin = "http://" + own_host;
  std::string over = json_of_size(http::kBodyLimit + 1);

  // Each situation comes twice, because the server learns the size in two ways: from the announced
  // length before any body arrives, or by counting while it reads chunks. The answer must be the
  // same either way.
  struct Case {
    const char* name;
    std::string host;
    bool with_token;
    bool is_chunked;
    bool with_origin;
    int status;
  } cases[] = {
      {"no token, announced", own_host, false, false, false, 401},
      {"no token, chunked", own_host, false, true, false, 401},
      {"foreign host, announced", "evil.example:80", true, false, false, 403},
      {"foreign host, chunked", "evil.example:80", true, true, false, 403},
      {"own origin and token, announced", own_host, true, false, true, 413},
      {"own origin and token, chunked", own_host, true, true, true, 413},
  };
  for (const auto& c : cases) {
    std::string head = "POST /api/folders HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Type: application/json\r\n";
    if (c.with_token) head += "Authorization: Bearer " + token + "\r\n";
    if (c.with_origin) head += "Origin: " + own_origin + "\r\n";
    head += c.is_chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(over.size()) + "\r\n";
    head += "\r\n";
    // The oversized body is sent in every case, so a 401 or 403 shows that the earlier check won
    // over the size.
    std::string reply = exchange(srv.port(), head, c.is_chunked ? chunked(over) : over);
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
    if (c.status == 413) {
      EXPECT_NE(reply.find("Failed to buffer the request body: length limit exceeded"), std::string::npos) << c.name;
      // The size refusal must carry the cross-origin header as well, or a page of the app could
      // not read why its upload failed.
      EXPECT_NE(reply.find("access-control-allow-origin: " + own_origin), std::string::npos) << c.name << reply;
    }
  }
}

TEST(ServerLimits, ContinueOnlyOnceTheRequestMayGoOn) {
  TestServer srv;
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  std::string body = R"({"name":"From continue"})";
  // Stops before the blank line that ends a head, so that each of the two requests below can add
  // its own headers first.
  std::string head = "POST /api/folders HTTP/1.1\r\n" + host +
                     "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";

  // Without a token: 401 at once, and no 100 before it.
  std::string refused = exchange(srv.port(), head + "\r\n");
  // No body was sent, so the refusal rests on the head alone.
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);

  // With one: 100, then the body is read and the folder made.
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), srv.port()});
  net::write(sock, net::buffer(head + "Authorization: Bearer " + srv.guest_token() + "\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // Reads just the interim reply, which ends at its blank line. Waiting for the close here would
  // block, since the server is itself waiting for the body.
  while (got.find("\r\n\r\n") == std::string::npos) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
  net::write(sock, net::buffer(body));
  for (;;) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  // got still begins with the 100, and status_of takes the last status line, which is the final
  // answer.
  EXPECT_EQ(status_of(got), 200) << got;
  EXPECT_NE(got.find("From continue"), std::string::npos) << got;
}

TEST(ServerLimits, BodyOfExactlyTheLimitReachesTheHandler) {
  TestServer srv;
  auto token = srv.guest_token();
  // With chunks, the bytes on the wire exceed the limit because of the size lines, so this also
  // checks that the limit counts the body and not its framing.
  for (bool is_chunked : {false, true}) {
    std::string body = json_of_size(http::kBodyLimit);
    std::string head = "POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\nAuthorization: Bearer " + token +
                       "\r\n" +
                       (is_chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                       "\r\n";
    std::string reply = exchange(srv.port(), head, is_chunked ? chunked(body) : body);
    int status = status_of(reply);
    // The test does not say what the handler makes of so long a name. It checks just that the
    // request got past the size and authentication checks and was answered.
    EXPECT_NE(status, 413) << is_chunked;
    EXPECT_NE(status, 401) << is_chunked;
    EXPECT_GT(status, 0) << is_chunked;
  }
}

TEST(ServerLimits, MalformedHeadsAreAnsweredBeforeTheClose) {
  TestServer srv;
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  // The first four heads break the rules of HTTP and get 400. The last is well formed but has a
  // header value of 70 KiB, which gets its own status, 431.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET /api/health HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
      {"bad length", "POST /api/folders HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"two Host headers", "GET /api/auth/me HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"head over the limit", "GET /api/auth/me HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(srv.port(), c.head);
    // A server that closed without a word would leave the reply empty, and the status would read
    // as 0.
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name << "\n" << reply;
  }
}

TEST(ServerLimits, PreflightPassesTheHostCheck) {
  TestServer srv;
  std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
  Headers pre{{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
  auto own = srv.request("OPTIONS", "/api/folders", "", pre);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("access-control-allow-origin"), origin);
  // The same headers plus a foreign Host with the right port: the Host alone turns the 200 into a
  // 403, although the Origin is still an allowed one.
  pre.emplace_back("Host", "rebound.example:" + std::to_string(srv.port()));
  auto foreign = srv.request("OPTIONS", "/api/folders", "", pre);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"this origin may not use the local API"})");
}


TEST(ServerLimits, AtTheCapAConnectionBeingAnsweredIsNeverTheOneClosed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<bool> slow_running{false};
  auto server = http::Server::bind(
      "127.0.0.1", 0,
      [&](http::Request&& req) {
        if (req.path != "/slow") return http::Response::text(200, "fast");
        // Set inside the handler, so once the test sees it, the connection is known to be accepted
        // and its answer in the making.
        slow_running = true;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return http::Response::text(200, "slow done");
      },
      http::ServerOptions{.io_threads = 1, .worker_threads = 2, .max_connections = 1});
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  unsigned short port = (*server)->port();
  auto head = [&](const char* path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  };
  std::string slow_reply;
  // The qualified name matters. Given a plain variable and a std::string, an unqualified call
  // would also find std::exchange through the argument's namespace. The calls that pass srv.port()
  // directly do not have this problem, because std::exchange cannot take a temporary as its first
  // argument.
  std::thread slow([&] { slow_reply = test::exchange(port, head("/slow")); });
  // Without this wait the fast request could arrive first and find the one place free, and the
  // test would prove nothing.
  ASSERT_TRUE(eventually([&] { return slow_running.load(); }));
  // The one place is taken by a connection whose answer is being made: the newcomer goes over
  // the cap rather than cutting it off.
  std::string fast_reply = test::exchange(port, head("/fast"));
  EXPECT_EQ(status_of(fast_reply), 200);
  {
    // The flag changes under the mutex the handler waits with, so the change cannot fall between
    // its check and its sleep and be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The join comes before slow_reply is read, as the other thread writes it.
  slow.join();
  EXPECT_EQ(status_of(slow_reply), 200);
  // The end of the body is checked too, since a connection cut off halfway could still have
  // delivered the status line.
  EXPECT_TRUE(slow_reply.ends_with("slow done")) << slow_reply;
  (*server)->stop();
}

TEST(ServerLimits, AStopWaitsForAHandlerNoLongerThanItsDrain) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<bool> slow_running{false};
  auto server = http::Server::bind(
      "127.0.0.1", 0,
      [&](http::Request&&) {
        slow_running = true;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return http::Response::text(200, "slow done");
      },
      http::ServerOptions{.io_threads = 1, .worker_threads = 2, .drain = std::chrono::milliseconds(200)});
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  unsigned short port = (*server)->port();
  std::string slow_reply;
  std::thread slow([&] {
    slow_reply = test::exchange(port, fmt::format("GET /slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  });
  ASSERT_TRUE(eventually([&] { return slow_running.load(); }));
  // The handler is held for as long as the test likes: the stop ends anyway.
  std::atomic<bool> stopped{false};
  // Runs in a thread of its own, so that a stop that did hang would show up as a failed check
  // instead of blocking the test here.
  std::thread stopper([&] {
    (*server)->stop();
    stopped = true;
  });
  // 60 s is far above the 200 ms drain, to leave room for a slow machine. The result is checked
  // without ending the test, because the handler must still be released and the threads joined.
  const bool ended = eventually([&] { return stopped.load(); }, std::chrono::seconds(60));
  EXPECT_TRUE(ended) << "the stop waited for the handler";
  // The stop has to report that it gave up on a handler, so a caller can tell this from a stop
  // where all requests had finished.
  EXPECT_TRUE((*server)->left_requests_running());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  // The handler's end frees what the server left for it; its client sees the connection close.
  server->reset();
  slow.join();
  // The handler did return a 200 once released, but the connection was closed by then, so the
  // client got no status line and the status reads as 0.
  EXPECT_EQ(status_of(slow_reply), 0) << slow_reply;
}

}  // namespace
}  // namespace drelva::test
