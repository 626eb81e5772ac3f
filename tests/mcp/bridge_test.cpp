/*
 * Runs the real executable as `mcp-bridge` and checks how it carries JSON-RPC lines between its
 * standard streams and an HTTP server. In most tests a StubServer plays the application:
 * run_bridge feeds the input, closes it and waits for the exit, then the test compares the output
 * text and the requests the stub recorded. The error reply builder and the default address are
 * also called directly, in the test's own process. The output is compared whole, so one stray line
 * or space from the bridge fails a test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "mcp/bridge.h"
#include "support/process.h"
#include "support/stub_server.h"

using namespace drelva;
using test::StubRequest;
using test::StubResponse;

namespace {

// What one finished run left behind. `status` stays -1 when the process outlived the wait or was
// ended by a signal, so it can't be mistaken for a real exit code.
struct BridgeRun {
  std::string out;
  int status = -1;
};

// Input is closed before the wait, as its end is what lets the bridge exit. Each run also expects
// nothing on standard error, so a diagnostic printed there fails the test even if the output is
// right.
BridgeRun run_bridge(const std::vector<std::string>& extra_args, const std::string& input,
                     std::map<std::string, std::string> env = {}) {
  // Declared before the process, so the directory is removed only after the process object is
  // gone.
  test::TempDir dir;
  std::vector<std::string> argv{DRELVA_BIN, "mcp-bridge"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  test::ChildProcess p(argv, env, dir.path());
  p.write_stdin(input);
  p.close_stdin();
  auto st = p.wait(std::chrono::seconds(30));
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(p.stderr_text(), "");
  BridgeRun r;
  r.out = p.stdout_text();
  if (st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
  return r;
}

}  // namespace

TEST(Bridge, ForwardsLinesWithTheBearerHeader) {
  test::StubServer server([](const StubRequest& r) {
    // A notification gets 202 and no body, which must add no line to the output.
    if (r.body.find("\"notify\"") != std::string::npos) return StubResponse{202, "", "application/json", {}, 0};
    return StubResponse{200, "  {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", "application/json", {}, 0};
  });
  // Four input lines, two of them blank: only the other two may reach the server. The second
  // argument has no effect.
  auto run = run_bridge({server.url("/mcp"), "ignored"},
                        "  {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}  \r\n\n   \n"
                        "{\"jsonrpc\":\"2.0\",\"method\":\"notify\"}\n",
                        {{"DRELVA_AUTH", "Bearer drl_abc"}});
  EXPECT_EQ(run.status, 0);
  // The spaces and the newline around the server's reply are gone, and the bridge ends the line
  // itself.
  EXPECT_EQ(run.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Lines are forwarded concurrently, so the arrival order is not fixed.
  if (reqs[0].body.find("notify") != std::string::npos) std::swap(reqs[0], reqs[1]);
  EXPECT_EQ(reqs[0].target, "/mcp");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer drl_abc");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json, text/event-stream");
  // The line is forwarded as it came, with its outer spaces; only the line ending, `\r` included,
  // is taken off.
  EXPECT_EQ(reqs[0].body, "  {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}  ");
}

TEST(Bridge, ErrorReplies) {
  struct Case {
    StubResponse reply;
    // JSON text pasted into the request as it is, so a string id brings its own quotes.
    std::string id;
    std::string want;  // expected output line, "" for none
  };
  // Expected only after a 401, behind the server's own error text.
  const std::string hint = " - set up the Claude app again in Drelva (account menu \u2192 Connect Claude)";
  // The message is the reply's `error` when that is a string. HTML, or an `error` that is the
  // number 5, gives the status line instead. A JSON-RPC error that came with 200 passes through
  // unchanged. An id of null is still an id, so that request is answered too.
  const Case cases[] = {
      {{401, R"({"error":"invalid token"})", "application/json", {}, 0}, "7",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"invalid token)" + hint + "\"}}"},
      {{503, "<html>down</html>", "text/html", {}, 0}, "\"a\"",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"Drelva answered 503 Service Unavailable"}})"},
      {{500, R"({"error":5})", "application/json", {}, 0}, "null",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Drelva answered 500 Internal Server Error"}})"},
      {{200, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: x"}})", "application/json", {}, 0},
       "3", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: x"}})"},
  };
  for (const auto& c : cases) {
    test::StubServer server([&](const StubRequest&) { return c.reply; });
    // A token of the right shape: the bridge adds nothing of its own to the refusal.
    auto run = run_bridge({server.url("/mcp")}, "{\"jsonrpc\":\"2.0\",\"id\":" + c.id + ",\"method\":\"x\"}\n",
                          {{"DRELVA_AUTH", "Bearer drl_abc"}});
    EXPECT_EQ(run.out, c.want.empty() ? "" : c.want + "\n");
  }
  // A failed notification writes nothing.
  test::StubServer server([](const StubRequest&) { return StubResponse{500, "", "text/plain", {}, 0}; });
  // Neither line has an id that an error reply could name, so the 500 is dropped silently.
  EXPECT_EQ(run_bridge({server.url("/mcp")}, "{\"method\":\"n\"}\nnot json\n").out, "");
  // Without DRELVA_AUTH an empty authorization header is still sent.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_TRUE(server.requests()[0].has_header("authorization"));
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "");
}

TEST(Bridge, ApplicationNotRunning) {
  unsigned short port;
  {
    // Lends a port number: once the block ends the stub is gone and nothing listens there, so the
    // connection fails.
    test::StubServer s([](const StubRequest&) { return StubResponse{}; });
    port = s.port();
  }
  auto run = run_bridge({"http://127.0.0.1:" + std::to_string(port) + "/mcp"}, "{\"id\":9,\"method\":\"ping\"}\n");
  EXPECT_EQ(run.out,
            "{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32000,\"message\":\"Drelva isn't running - open the "
            "Drelva app, then try again\"}}\n");
}

// Both lines are sent at once and the input is closed, so the slow request is still open when
// input ends. The fast reply must not wait behind it, and the bridge must not exit before the slow
// one is written: id 2 comes out first, then id 1.
TEST(Bridge, RepliesInCompletionOrderAndInFlightRepliesFinish) {
  test::StubServer server([](const StubRequest& r) {
    bool slow = r.body.find("\"slow\"") != std::string::npos;
    std::string id = slow ? "1" : "2";
    return StubResponse{200, "{\"id\":" + id + "}", "application/json", {}, slow ? 800 : 0};
  });
  auto run = run_bridge({server.url("/mcp")}, "{\"id\":1,\"method\":\"slow\"}\n{\"id\":2,\"method\":\"fast\"}\n");
  EXPECT_EQ(run.out, "{\"id\":2}\n{\"id\":1}\n");
  EXPECT_EQ(run.status, 0);
}

TEST(Bridge, ErrorReplyShape) {
  // No id at all means a notification, which gets no reply, while a null id below does get one.
  EXPECT_FALSE(mcp::bridge_error_reply(std::nullopt, "x").has_value());
  EXPECT_EQ(*mcp::bridge_error_reply(json(nullptr), "m"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m"}})");
  EXPECT_EQ(mcp::local_api_base_url(0), "http://127.0.0.1:4000");
  EXPECT_EQ(mcp::local_api_base_url(4321), "http://127.0.0.1:4321");
}

// Without an address the bridge reaches the port DRELVA_PORT names, as the application serves
// on it; unset, blank, 0 (any free port, which only the application knows) or no port: 4000.
TEST(Bridge, DefaultAddressFollowsTheApplicationsPortSetting) {
  test::StubServer server(
      [](const StubRequest&) { return StubResponse{200, R"({"id":1})", "application/json", {}, 0}; });
  auto run = run_bridge({}, "{\"id\":1}\n", {{"DRELVA_PORT", std::to_string(server.port())}});
  EXPECT_EQ(run.out, "{\"id\":1}\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  // No address was given, so the bridge added the `/mcp` path itself.
  EXPECT_EQ(server.requests()[0].target, "/mcp");

  // `40x` must not be read as 40, and 65536 is one more than the largest port, 65535.
  for (const char* setting : {"", "0", "40x", "65536"}) {
    // Called in this process, the function reads the test's own environment, so the variable is
    // changed here and removed again below for the tests that run after.
    setenv("DRELVA_PORT", setting, 1);
    EXPECT_EQ(mcp::local_api_base_url(), "http://127.0.0.1:4000") << setting;
  }
  setenv("DRELVA_PORT", "4001", 1);
  EXPECT_EQ(mcp::local_api_base_url(), "http://127.0.0.1:4001");
  unsetenv("DRELVA_PORT");
  EXPECT_EQ(mcp::local_api_base_url(), "http://127.0.0.1:4000");
}

// Each message has to fit on one output line, so a reply counts only if the whole body is one JSON
// document. The second case holds two documents and is replaced by an error as plain text is.
// These errors carry -32603, where a failing status or an unreachable application gives -32000.
TEST(Bridge, SuccessRepliesThatAreNotJsonBecomeErrors) {
  struct Case {
    StubResponse reply;
    std::string want;
  } cases[] = {
      {{200, "all good", "text/plain", {}, 0},
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Drelva answered 200 OK with a reply that is not JSON"}})"},
      {{200, "{\"jsonrpc\":\"2.0\",\n\"id\":9}\n{\"x\":1}", "application/json", {}, 0},
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Drelva answered 200 OK with a reply that is not JSON"}})"},
      // JSON over several lines reaches standard output as one.
      {{200, "{\"jsonrpc\": \"2.0\",\n  \"id\": 9,\n  \"result\": {}}\n", "application/json", {}, 0},
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
  };
  for (const auto& c : cases) {
    test::StubServer server([&](const StubRequest&) { return c.reply; });
    auto run = run_bridge({server.url("/mcp")}, "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"x\"}\n");
    EXPECT_EQ(run.out, c.want + "\n") << c.reply.body;
  }
}
