/*
 * Drives the MCP tools over HTTP and checks what they left in the database. Set-up makes the
 * tokens; call_as wraps a tool call in a JSON-RPC request and unpacks the reply, and call and ok
 * go through it with the owner as the default. widget_data and widget_count query the database
 * directly, past the tool layer, so a test can compare an answer with the stored rows.
 */
#pragma once
// Tool calls through POST /mcp as the widget fixture's users: each of owner, writer, reader and
// stranger gets a personal access token, and call() answers the tool's (is_error, text).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/query.h"
#include "mcp/tokens.h"
#include "support/widget_fixture.h"

namespace drelva::test {

struct ToolReply {
  // Starts as an error, so the empty reply call_as returns for a malformed answer can't pass for a
  // success.
  bool is_error = true;
  std::string text;
};

class McpToolsFixture : public WidgetFixture {
 protected:
  std::string owner_mcp, writer_mcp, reader_mcp, stranger_mcp;

  void SetUp() override {
    WidgetFixture::SetUp();
    owner_mcp = mcp_token(owner_id);
    writer_mcp = mcp_token(writer_id);
    reader_mcp = mcp_token(reader_id);
    stranger_mcp = mcp_token(stranger_id);
  }

  std::string mcp_token(const std::string& user_id) {
    auto t = mcp::create_token(*srv.state(), user_id, "tests");
    EXPECT_TRUE(t.has_value());
    return t ? t->token : std::string();
  }

  ToolReply call_as(const std::string& token, const std::string& tool, const ojson& args) {
    ojson body = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    auto r = srv.request("POST", "/mcp", body.dump(),
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body;
    ojson j = r.json();
    // A JSON-RPC error carries no `result`; report it here rather than index into a missing member
    // below.
    if (!j.contains("result")) {
      ADD_FAILURE() << "not a tool result: " << r.body;
      return {};
    }
    return {j["result"]["isError"].get<bool>(), j["result"]["content"][0]["text"].get<std::string>()};
  }
  ToolReply call(const std::string& tool, const ojson& args) { return call_as(owner_mcp, tool, args); }

  // The text of a successful call (a failure fails the test).
  std::string ok(const std::string& tool, const ojson& args, const std::string& token = "") {
    auto r = call_as(token.empty() ? owner_mcp : token, tool, args);
    EXPECT_FALSE(r.is_error) << tool << ": " << r.text;
    return r.text;
  }

  // The id after `key: ` in a tool answer ("(widget_id: ...)").
  static std::string id_in(const std::string& text, const std::string& key = "widget_id") {
    auto p = text.find(key + ": ");
    if (p == std::string::npos) return {};
    // Skips the key, the colon and the space: in "(widget_id: 7f3)" the key is found at 1, so the
    // id starts at 1 + 9 + 2 = 12 and ends before the ")" at 15. Without a closing mark it runs to
    // the end of the text.
    p += key.size() + 2;
    auto e = text.find_first_of(").,\n", p);
    return text.substr(p, e - p);
  }

  // A failed lookup fails the test; a row whose data is null gives nullopt without a failure.
  std::optional<std::string> widget_data(const std::string& widget_id) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT data FROM widgets WHERE id = $1", [](const db::Row& row) { return row.opt_text("data"); },
        widget_id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  ojson widget_data_json(const std::string& widget_id) {
    auto d = widget_data(widget_id);
    return d ? ojson::parse(*d) : ojson();
  }

  std::int64_t widget_count(const std::string& page_id) {
    return count("SELECT COUNT(*) AS n FROM widgets WHERE page_id = $1", page_id);
  }
};

}  // namespace drelva::test
