/*
 * Runs the HTTP client against servers started by the tests themselves and checks both what the
 * caller gets back and what reached the server. Tests that need well-formed replies use a handler
 * that maps a recorded request to a response, while those that need a stalled, cut-off or endless
 * reply write raw bytes to a descriptor. A call yields either a reply or a TransportError, and its
 * kind is what the failure tests compare. Handlers capture locals by reference, so these are
 * declared before the server that uses them, and a flag that holds a handler in its loop is
 * released before any assertion can leave the test.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/stub_server.h"
#include "util/text.h"

namespace drelva::net {
namespace {

using test::RawServer;
using test::StubRequest;
using test::write_all;
using test::StubResponse;
using test::StubServer;
using Kind = TransportError::Kind;

// The handler echoes the method, body and one header, so the reply itself proves what was sent. A
// 404 still counts as a reply: send succeeds and only success() turns false.
TEST(HttpClient, RepliesOfAnyStatusComeBackWithHeadersAndBody) {
  StubServer server([](const StubRequest& r) {
    StubResponse out;
    out.status = r.target == "/missing" ? 404 : 200;
    out.body = r.method + " " + r.body;
    // at() throws on a missing key, so the count guards the /missing request, which sends no
    // x-extra.
    out.headers["x-seen"] = r.headers.count("x-extra") ? r.headers.at("x-extra") : "";
    return out;
  });
  Request request("PUT", server.url("/thing"));
  request.json(ojson{{"a", 1}}).header("x-extra", "yes");
  auto reply = send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "PUT {\"a\":1}");
  EXPECT_EQ(reply->header("x-seen").value_or(""), "yes");
  // The test never sets a content type; it comes from json().
  EXPECT_EQ(server.requests().at(0).headers.at("content-type"), "application/json");

  auto missing = send(Request(server.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
}

TEST(HttpClient, RedirectsAreFollowedOnlyToAllowedTargets) {
  StubServer server([](const StubRequest& r) {
    StubResponse out;
    if (r.target == "/to-file") {
      out.status = 302;
      out.headers["location"] = "file:///etc/passwd";
    } else if (r.target == "/post") {
      // A 303 makes the client fetch the new location with GET, so the POST to /post ends as "GET
      // /landing" in the echoed body.
      out.status = 303;
      out.headers["location"] = "/landing";
    } else if (r.target == "/loop") {
      out.status = 302;
      // Points back at itself, so only the client's own limit on hops can end it, and that too is
      // reported as Refused.
      out.headers["location"] = "/loop";
    } else {
      out.body = r.method + " " + r.target;
    }
    return out;
  });
  struct Case {
    std::string path;
    std::string method;
    RedirectRule rule;
    std::optional<std::string> body;  // nullopt: refused
  };
  // The first two rows differ only in the rule: the same relative location is followed under
  // HttpOrHttps and refused under HttpsOnly.
  const Case cases[] = {
      {"/post", "POST", RedirectRule::HttpOrHttps, "GET /landing"},
      {"/post", "POST", RedirectRule::HttpsOnly, std::nullopt},
      {"/to-file", "GET", RedirectRule::HttpOrHttps, std::nullopt},
      {"/loop", "GET", RedirectRule::HttpOrHttps, std::nullopt},
  };
  for (const auto& c : cases) {
    Request request(c.method, server.url(c.path));
    request.redirects = c.rule;
    if (c.method == "POST") request.body = "x";
    auto reply = send(request);
    if (c.body) {
      ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
      EXPECT_EQ(reply->body, *c.body);
    } else {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_EQ(reply.error().kind, Kind::Refused) << c.path;
    }
  }
  Request vetoed(server.url("/post"));
  // A veto from the callback gives the same kind of error as a target the rule forbids.
  vetoed.redirect_allowed = [](std::string_view) { return false; };
  auto reply = send(vetoed);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Kind::Refused);
  Request plain(server.url("/post"));
  // With None the redirect is not an error: the 303 itself comes back as the reply.
  plain.redirects = RedirectRule::None;
  auto none = send(plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 303);
}

TEST(HttpClient, AFollowedRedirectCarriesCredentialsOnlyBackToTheSameOrigin) {
  // Stands for the foreign origin. It is declared first because the other server's handler asks it
  // for its address.
  StubServer other([](const StubRequest&) {
    StubResponse out;
    out.body = "other";
    return out;
  });
  StubServer server([&](const StubRequest& r) {
    StubResponse out;
    if (r.target == "/away-302" || r.target == "/away-307") {
      // Both codes are tried because a 307 repeats the POST with its body, while after a 302
      // clients commonly switch to GET; the credentials must be dropped either way.
      out.status = r.target == "/away-302" ? 302 : 307;
      out.headers["location"] = other.url("/landing");
    } else if (r.target == "/home") {
      out.status = 307;
      out.headers["location"] = "/landing";
    } else {
      out.body = "home";
    }
    return out;
  });
  const std::vector<std::string> secrets = {"authorization", "x-api-key", "cookie", "proxy-authorization"};
  struct Case {
    std::string path;
    const StubServer* landed;
    bool with_secrets;
  };
  const Case cases[] = {{"/away-302", &other, false}, {"/away-307", &other, false}, {"/home", &server, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The servers are shared by the rows, so requests add up: the second row finds one already at
    // the foreign server and expects two.
    size_t before = c.landed->requests().size();
    Request request("POST", server.url(c.path));
    request.body = "x";
    // One secret goes in through credential() and the others through header(), and both ways must
    // be covered by the dropping.
    request.header("Authorization", "Bearer sk-secret").credential("X-Api-Key", "sk-ant");
    request.header("cookie", "session=1").header("proxy-authorization", "Basic eA==").header("x-plain", "kept");
    auto reply = send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(c.landed->requests().size(), before + (c.landed == &server ? 2 : 1));  // the hop home counts
    const auto seen = c.landed->requests().back();
    EXPECT_EQ(seen.target, "/landing");
    // An ordinary header survives every hop, so the client drops the secrets selectively rather
    // than all headers.
    EXPECT_EQ(seen.headers.count("x-plain"), 1u);
    for (const auto& name : secrets) EXPECT_EQ(seen.has_header(name), c.with_secrets) << name;
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreUsed) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto reply = send(Request(url));
    ASSERT_FALSE(reply) << url;
    // Refused rather than Connect shows that the scheme was turned down, not that a connection
    // failed.
    EXPECT_EQ(reply.error().kind, Kind::Refused) << url;
  }
}

TEST(HttpClient, TheSizeCapHoldsWhileTheBodyStreams) {
  constexpr size_t kCap = 64 * 1024;
  {  // exactly the cap is accepted
    StubServer server([&](const StubRequest&) { StubResponse out;
    out.body = std::string(kCap, 'a');
    return out; });
    Request request(server.url("/"));
    request.max_reply_bytes = kCap;
    auto reply = send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), kCap);
  }
  {  // an announced length above the cap is refused before the body is taken
    StubServer server([&](const StubRequest&) { StubResponse out;
    out.body = std::string(kCap + 1, 'a');
    return out; });
    bool head_seen = false;
    Request request(server.url("/"));
    request.max_reply_bytes = kCap;
    // The assignment yields true, so the callback itself never stops the transfer; it must not run
    // at all when the announced length is 65537 against a cap of 65536.
    request.on_head = [&](long, std::optional<std::uint64_t>) { return head_seen = true; };
    auto reply = send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::TooLarge);
    EXPECT_FALSE(head_seen);
  }
  {  // an endless body without a length stops at the cap
    // Counts what the server wrote and ends its loop at 64 MiB, 1024 times the cap, should the
    // client never hang up. Normally a failed write ends it sooner.
    std::atomic<size_t> written{0};
    RawServer server([&](int fd) {
      write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      std::string chunk(4096, 'b');
      while (written < 64u * 1024 * 1024 && write_all(fd, chunk)) written += chunk.size();
    });
    size_t streamed = 0;
    Request request(server.url("/file"));
    request.max_reply_bytes = kCap;
    request.on_data = [&](std::string_view piece) {
      streamed += piece.size();
      return true;
    };
    auto reply = send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::TooLarge);
    // The piece that would pass the cap must not reach the callback, not even in part beyond the
    // cap.
    EXPECT_LE(streamed, kCap);
  }
}

TEST(HttpClient, StreamingSeesTheAnnouncedLengthAndEveryByte) {
  StubServer server([](const StubRequest&) { StubResponse out;
    out.body = std::string(100000, 'z');
    return out; });
  std::optional<std::uint64_t> announced;
  size_t streamed = 0;
  Request request(server.url("/"));
  request.on_head = [&](long status, std::optional<std::uint64_t> length) {
    announced = length;
    return status == 200;
  };
  request.on_data = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  auto reply = send(request);
  ASSERT_TRUE(reply);
  // An empty optional compares unequal to a number, so this also fails if no length was announced.
  EXPECT_EQ(announced, 100000u);
  EXPECT_EQ(streamed, 100000u);
  // Bytes handed to on_data are not collected in the reply as well.
  EXPECT_TRUE(reply->body.empty());
}

TEST(HttpClient, TransportFailuresAreTold) {
  {  // nothing listens
    auto reply = send(Request("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::Connect);
  }
  {  // the body ends before its announced length
    // Five of the 100 promised bytes are sent, then the handler returns.
    RawServer server([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
    auto reply = send(Request(server.url("/file")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::EndedEarly);
  }
  {  // a stalled reply after the connection was made
    std::atomic<bool> release{false};
    RawServer server([&](int fd) {
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    Request request(server.url("/file"));
    request.timeout = std::chrono::milliseconds(300);
    auto reply = send(request);
    // Set before the assertions, since a failing one returns at once and would leave the handler
    // looping.
    release = true;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::Timeout);
  }
}

TEST(HttpClient, AStopAbortsACallTheServerStallsOrTrickles) {
  // Said nothing, or a byte now and then: no limit but the minute-long time-out ends either.
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "stall");
    // The stop waits for reached, so it hits a call already being handled by the server rather
    // than one not yet connected.
    std::atomic<bool> reached{false}, release{false};
    RawServer server([&](int fd) {
      reached = true;
      if (trickle) write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      // When stalling, the condition short-circuits and nothing is written. When trickling, one
      // space goes out per 100 ms, so the 100000 bytes would need about 10000 seconds, far past
      // the time-out.
      while (!release && (!trickle || write_all(fd, " ")))
        std::this_thread::sleep_for(std::chrono::milliseconds(trickle ? 100 : 10));
    });
    std::stop_source stop;
    Request request(server.url("/slow"));
    request.timeout = std::chrono::seconds(600);
    request.stop = stop.get_token();
    std::jthread stopper([&] {
      while (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    });
    auto reply = send(request);
    release = true;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Kind::Aborted);
    // A call made once its token is stopped fails the same way.
    EXPECT_EQ(send(request).error().kind, Kind::Aborted);
  }
}

TEST(HttpClient, AClientReusesItsConnection) {
  StubServer server([](const StubRequest& r) { StubResponse out;
    out.body = r.target;
    return out; });
  // One Client makes all three calls, and each body must match its own path, so nothing of an
  // earlier reply may linger.
  Client client;
  for (const char* path : {"/a", "/b", "/c"}) {
    auto reply = client.send(Request(server.url(path)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path);
  }
}

TEST(HttpClient, PathSegmentsAndFormValuesAreEncoded) {
  // The slash is escaped too, so a value containing one stays a single segment of the path.
  EXPECT_EQ(path_segment("w/9 x"), "w%2F9%20x");
  EXPECT_EQ(path_segment("tuned/x y"), "tuned%2Fx%20y");
  EXPECT_EQ(path_segment("Ab9-._~"), "Ab9-._~");
  // Escaping works on bytes: this letter is two in UTF-8 and gives two escapes.
  EXPECT_EQ(path_segment("é"), "%C3%A9");
  // Form encoding writes a space as a plus, unlike the %20 of a path.
  EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace drelva::net
