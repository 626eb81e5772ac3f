/*
 * Checks the cloud HTTP helpers against stub servers on the local machine, which record what
 * reached them and answer as each test scripts. A reply that arrives is a success whatever its
 * status, while a refused connection, a missed time limit or a forbidden URL scheme is an error
 * result. The last tests cover the time limits and the helpers that encode form values and parse
 * reply bodies.
 */
#include "cloud/client.h"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "support/stub_server.h"

namespace drelva::test {
namespace {

TEST(CloudClient, SendsJsonBodyAndBearerAndReadsAnyStatus) {
  StubServer stub([](const StubRequest&) { return StubResponse{418, R"({"x":1})", "application/json", {}, 0}; });
  ojson body = ojson::object();
  body["username"] = "ann";
  body["password"] = "p w";
  // A null member has to be sent as null, not left out, as the exact body text below shows.
  body["remember_days"] = nullptr;
  auto r = cloud::post_json(stub.url("/auth/login"), body, cloud::CallOptions{"tok-1", std::chrono::seconds(5)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, R"({"x":1})");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/auth/login");
  EXPECT_EQ(reqs[0].body, R"({"username":"ann","password":"p w","remember_days":null})");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok-1");

  auto g = cloud::get(stub.url("/auth/me"));
  ASSERT_TRUE(g);
  EXPECT_EQ(stub.requests().back().method, "GET");
  EXPECT_FALSE(stub.requests().back().has_header("authorization"));
}

TEST(CloudClient, TransportFailuresAreErrors) {
  // Nothing listens.
  auto refused = cloud::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/auth/me");
  EXPECT_FALSE(refused);

  // Slower than the limit.
  StubServer slow([](const StubRequest&) { return StubResponse{200, "{}", "application/json", {}, 900}; });
  auto start = std::chrono::steady_clock::now();
  auto late = cloud::get(slow.url("/x"), cloud::CallOptions{std::nullopt, std::chrono::milliseconds(200)});
  EXPECT_FALSE(late);
  // The stub holds its answer for 900 ms and the limit is 200 ms, so finishing under 800 ms shows
  // that the call gave up instead of waiting for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

TEST(CloudClient, OnlyHttpAndHttpsAlsoOnRedirects) {
  EXPECT_FALSE(cloud::get("file:///etc/hostname"));
  EXPECT_FALSE(cloud::get("ftp://127.0.0.1:1/x"));

  StubServer target([](const StubRequest&) { return StubResponse{200, R"({"ok":true})", "application/json", {}, 0}; });
  std::string to_file = "file:///etc/hostname";
  std::string to_http = target.url("/landed");
  // The handler holds to_file and to_http by reference, so both strings are declared before the
  // server that reads them.
  StubServer redirector([&](const StubRequest& r) {
    StubResponse out{302, "", "text/plain", {}, 0};
    out.headers["Location"] = r.target == "/file" ? to_file : to_http;
    return out;
  });
  EXPECT_FALSE(cloud::get(redirector.url("/file")));
  auto followed = cloud::get(redirector.url("/http"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(CloudClient, TimeoutSetting) {
  EXPECT_EQ(cloud::request_timeout(), std::chrono::seconds(15));
  EXPECT_EQ(cloud::google_config_timeout(), std::chrono::seconds(5));
  ShortCloudTimeout shorter(250);
  // The override takes effect at once, so the limit is read again on each call and not kept from
  // the first. The defaults are checked before it is set.
  EXPECT_EQ(cloud::request_timeout(), std::chrono::milliseconds(250));
  EXPECT_EQ(cloud::google_config_timeout(), std::chrono::milliseconds(250));
}

TEST(CloudClient, FormEncodingAndReplyBodies) {
  // A space becomes a plus sign and the tilde is escaped as %7E, while dots stay as they are.
  EXPECT_EQ(cloud::form_encode("http://127.0.0.1:4000/a?nonce=x y&z~"),
            "http%3A%2F%2F127.0.0.1%3A4000%2Fa%3Fnonce%3Dx+y%26z%7E");
  EXPECT_EQ(cloud::body_or_empty(""), ojson::object());
  EXPECT_EQ(cloud::body_or_empty("<html>oops</html>"), ojson::object());
  // Members keep the order they were sent in: b stays ahead of a.
  EXPECT_EQ(cloud::body_or_empty(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace drelva::test
