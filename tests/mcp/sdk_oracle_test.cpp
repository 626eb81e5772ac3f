// The official MCP client against the real server, over Streamable HTTP and through
// `drelva mcp-bridge` over stdio. Skipped when node or the oracle's node_modules are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "mcp/catalogue.h"
#include "support/process.h"
#include "support/test_server.h"
#include "support/tool_skip.h"

namespace drelva::mcp {
namespace {

namespace fs = std::filesystem;

// Built from a path fixed at compile time, so the tests find the script whatever directory they
// are started from.
const fs::path kOracleDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "mcp-sdk";

std::optional<fs::path> find_node() { return test::find_on_path("node"); }

// The server is held in an optional and created only after the client package and node have been
// found, so a skipped test starts nothing.
class McpSdkOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOracleDir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      SKIP_WITHOUT_TOOL("MCP SDK oracle not installed (run scripts/oracles.d/mcp-sdk.sh)");
    node_ = find_node();
    if (!node_) SKIP_WITHOUT_TOOL("node is not available");
    srv_.emplace();
    // The token is made through the public route with a guest session, so the client logs in with
    // the same kind of token a user would create.
    auto r = srv_->post_json("/api/mcp/tokens", ojson{{"name", "oracle"}}, srv_->guest_token());
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = r.json()["token"];
  }

  // Runs the oracle and returns what it printed, parsed.
  ojson run(std::vector<std::string> args) {
    std::vector<std::string> argv = {node_->string(), (kOracleDir / "check.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess child(argv, {}, kOracleDir);
    // Ends the child's input at once, so a script that reads it sees end of file instead of
    // waiting for the timeout.
    child.close_stdin();
    auto status = child.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value()) << "oracle timed out";
    // A timeout leaves no status and becomes -1, so it fails here as well and the child's error
    // output is shown.
    EXPECT_EQ(status.value_or(-1), 0) << child.stderr_text();
    try {
      return ojson::parse(child.stdout_text());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "oracle printed no JSON: " << child.stdout_text() << child.stderr_text();
      return nullptr;
    }
  }

  // The null that `run` returns for unreadable output stops at the first assertion, before any
  // field is looked up.
  void check(const ojson& seen) {
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["server"]["name"], "drelva");
    EXPECT_EQ(seen["server"]["version"], "1.0.0");
    EXPECT_EQ(seen["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(seen["instructionsLength"], 825);
    std::vector<std::string> expected;
    for (const auto& t : tool_definitions()) expected.push_back(t["name"]);
    // Compares order as well as names.
    EXPECT_EQ(seen["tools"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(seen["ping"], ojson::object());
    // An unknown tool comes back as a result marked as an error, not as a protocol error.
    EXPECT_EQ(seen["call"]["isError"], true);
    EXPECT_EQ(seen["call"]["content"][0]["text"], "unknown tool: No_Such_Tool");
  }

  std::optional<fs::path> node_;
  std::optional<test::TestServer> srv_;
  std::string token_;
};

TEST_F(McpSdkOracle, StreamableHttp) {
  ojson seen = run({"http", srv_->base_url() + "/mcp", token_});
  check(seen);
  EXPECT_EQ(seen["protocolVersion"], "2025-11-25");
}

TEST_F(McpSdkOracle, StdioThroughTheBridge) {
  ASSERT_TRUE(fs::exists(DRELVA_BIN));
  ojson seen = run({"stdio", DRELVA_BIN, srv_->base_url() + "/mcp", token_});
  // The same expectations as over HTTP, so the bridge must pass names, errors and capabilities
  // through unchanged.
  check(seen);
}

}  // namespace
}  // namespace drelva::mcp
