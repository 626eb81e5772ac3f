// GET /api/search/web against results pages served from 127.0.0.1.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ai/web_search.h"
#include "support/stub_server.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

// Builds one result entry. href and text go into the markup unescaped, so callers must pass them
// as HTML, entities and tags included.
std::string link(const std::string& href, const std::string& text, const std::string& cls = "result__a") {
  return "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"" + cls + "\" href=\"" + href + "\">" + text +
         "</a></h2></div>\n";
}

std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>r</title></head><body>" + body +
         "</body></html>";
}

TEST(WebSearchLinks, ThePageIsReadAsTheEngineLaysItOut) {
  // A redirect link carries its target percent-encoded in uddg: a%3Fx%3D1%26y%3D2 becomes
  // a?x=1&y=2, and the rut parameter behind it is not part of the target. The fourth link decodes
  // to the same target and is dropped, so the first title stands. Of the twelve entries four
  // survive, in page order; blank text, a missing href, a javascript or data scheme, a relative
  // address and a foreign class each rule an entry out.
  std::string html = page(
      link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2&amp;rut=abc", "First <b>result</b>") +
      link("https://plain.example/page", "  Plain\n") +
      link("//proto.example/rel", "Protocol relative") +
      link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D2", "Same target again") +
      link("https://blank.example/", " \u00a0 ") +
      "<a class=\"result__a\">no href</a>" +
      link("javascript:alert(1)", "Script") +
      link("data:text/html,hi", "Data") +
      link("//duckduckgo.com/l/?uddg=javascript%3Aalert(1)", "Script behind a redirect") +
      link("not a url", "Relative") +
      link("https://other.example/", "Other class", "result__snippet") +
      link("https://tokens.example/", "Class among others", "x  result__a\tresult__url"));
  auto got = ai::extract_result_links(html);
  std::vector<ai::WebSearchResult> want = {
      {"First result", "https://example.com/a?x=1&y=2"},
      {"Plain", "https://plain.example/page"},
      {"Protocol relative", "https://proto.example/rel"},
      {"Class among others", "https://tokens.example/"},
  };
  EXPECT_EQ(got, want);

  // Fifteen links, numbered 0 to 14, are cut to ten, so the last one kept is number 9.
  std::string many;
  for (int i = 0; i < 15; ++i) many += link(fmt::format("https://e.example/{}", i), fmt::format("R{}", i));
  auto ten = ai::extract_result_links(page(many));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.back().url, "https://e.example/9");
  EXPECT_TRUE(ai::extract_result_links("").empty());
  EXPECT_TRUE(ai::extract_result_links("\x01\x02<<<not html").empty());
}

class WebSearch : public ::testing::Test {
 protected:
  TestServer srv;
  std::string token = srv.guest_token();
  // Both variables belong to the whole process. srv is built before this call, and one test calls
  // it twice with different addresses, so the search has to read the address when a request comes
  // in, not once at start.
  void point_at(const std::string& url) {
    setenv("DRELVA_WEB_SEARCH_URL", url.c_str(), 1);
    setenv("DRELVA_WEB_SEARCH_REFERER", "http://127.0.0.1:1/", 1);
  }
  // The environment outlives the fixture, so without this a later test could search at an address
  // whose server is gone.
  void TearDown() override {
    unsetenv("DRELVA_WEB_SEARCH_URL");
    unsetenv("DRELVA_WEB_SEARCH_REFERER");
  }
};

TEST_F(WebSearch, SendsTheBrowserRequestAndAnswersTheLinks) {
  StubServer engine([](const StubRequest& r) {
    StubResponse out;
    out.content_type = "text/html; charset=utf-8";
    // The entry is returned for the expected path and query start alone; a wrongly built address
    // yields an empty body and thus no links.
    out.body = r.target.starts_with("/html/?q=") ? page(link("https://a.example/", "A")) : "";
    return out;
  });
  point_at(engine.url("/html/"));
  auto r = srv.get("/api/search/web?q=%20c%2B%2B%20%C3%BCber%20tips%20", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"title":"A","url":"https://a.example/"}])");
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The words arrive as "c++ über tips" with a blank at both ends. They are trimmed and encoded
  // anew, with + for a blank and %2B for a real plus.
  EXPECT_EQ(reqs[0].target, "/html/?q=c%2B%2B+%C3%BCber+tips");
  EXPECT_EQ(reqs[0].headers["user-agent"],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(reqs[0].headers["accept"], "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(reqs[0].headers["accept-language"], "en-US,en;q=0.9");
  EXPECT_EQ(reqs[0].headers["referer"], "http://127.0.0.1:1/");

  // Blank or missing words ask nothing.
  for (const char* target : {"/api/search/web", "/api/search/web?q=%20%20", "/api/search/web?q="}) {
    auto b = srv.get(target, token);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "[]");
  }
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST_F(WebSearch, ErrorPagesAndUnreachableEngines) {
  StubServer failing([](const StubRequest&) { return StubResponse{500, page("<p>oops</p>"), "text/html"}; });
  point_at(failing.url("/html/"));
  auto r = srv.get("/api/search/web?q=x", token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  // A server that accepts and closes without a reply.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one, which getsockname reads back after bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Takes a single connection, reads from it and closes it. The join further down returns once
  // that has happened, so the search must be sent before the join, and the listening socket is
  // closed after it.
  std::thread closer([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) {
      char buf[4096];
      (void)recv(c, buf, sizeof buf, 0);
      close(c);
    }
  });
  point_at("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/html/");
  r = srv.get("/api/search/web?q=x", token);
  closer.join();
  close(fd);
  EXPECT_EQ(r.status, 500);
  std::string text = r.json()["error"];
  EXPECT_TRUE(text.starts_with("web search request failed: ")) << text;
  // The engine's address must not show up in the error text; its path is what is looked for here.
  EXPECT_EQ(text.find("/html/"), std::string::npos) << text;
}

}  // namespace
}  // namespace drelva::test
