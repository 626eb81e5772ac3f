// Running out of memory ends one job, never the process: the real executable under an
// address-space limit a little above what it takes once started. A request, a tool call and a
// desktop command that need more than that room each get their error, and the next of each
// kind is served. And what jobs built is handed back once they are answered, one at a time or
// many at once.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "support/tool_skip.h"

namespace drelva::test {
namespace {

// Room left above what the started process takes: ordinary jobs fit in it many times over, the
// jobs below need several times more.
constexpr std::size_t kHeadroom = std::size_t{16} << 20;

// `{"name": "Notes", "notes": [[], [], ...]}` just under the body limit: reading it builds some
// 50 MB of values before the bound refuses them.
std::string folder_with_empty_lists() {
  std::string body = R"({"name":"Notes","notes":[[])";
  while (body.size() < 1'900'000) body += ",[]";
  return body + "]}";
}

// A tools/call whose arguments carry 1.9 MB of "" (read unbounded, as tools store them): some
// 60 MB of values.
std::string call_carrying_empty_texts() {
  std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search","arguments":)"
                     R"({"query":"nothing","carried":["")";
  while (call.size() < 1'900'000) call += R"(,"")";
  return call + "]}}}";
}

// A table of `rows` rows of 20 empty cells, as an assistant adds it.
std::string add_table(const std::string& page, int rows) {
  std::string cells = "[";
  for (int row = 0; row < rows; ++row) {
    cells += row ? ",[" : "[";
    for (int cell = 0; cell < 20; ++cell) cells += cell ? R"(,"")" : R"("")";
    cells += "]";
  }
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"add_table_widget","arguments":{{"page_id":"{}","name":"Sheet","rows":{}}}}}}})",
      page, cells + "]");
}

TEST(OutOfMemory, EndsTheJobThatRanOutAndTheProcessServesTheNext) {
  auto drelva = unsanitized_drelva();
  if (!drelva)
    SKIP_WITHOUT_TOOL(
        "this sanitizer build's drelva ends on a failed allocation instead of throwing std::bad_alloc; set "
        "DRELVA_UNSANITIZED_BIN to a drelva built without sanitizers (scripts/test does)");
  auto prlimit = find_on_path("prlimit");
  if (!prlimit) SKIP_WITHOUT_TOOL("prlimit (util-linux) is not available");

  RunningApp app;
  app.executable = *drelva;
  // One allocator arena: what the process can still take is the limit's headroom, not the
  // 64 MiB reservation a thread's first arena would ask for.
  app.extra["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1";
  const int port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  const auto api = static_cast<unsigned short>(port);
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    return http_request(api, method, path, body,
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  const std::string session = http_request(api, "POST", "/api/auth/guest").json()["token"];
  const std::string mcp = call("POST", "/api/mcp/tokens", session, R"({"name":"t"})").json()["token"];
  auto rpc = [&](const std::string& body) { return call("POST", "/mcp", mcp, body).json(); };
  const std::string list_tools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  // The workspace's export builds tens of MB from ten stored tables; stored before the limit.
  const std::string folder = call("POST", "/api/folders", session, R"({"name":"F"})").json()["id"];
  const std::string page =
      call("POST", "/api/folders/" + folder + "/pages", session, R"({"name":"P"})").json()["id"];
  for (int table = 0; table < 10; ++table)
    ASSERT_FALSE(rpc(add_table(page, 10'000))["result"]["isError"].get<bool>());

  // Each ordinary job once, so what it sets up on first use is there before the limit.
  ASSERT_EQ(call("GET", "/api/folders/" + folder, session).status, 200);
  ASSERT_TRUE(rpc(list_tools).contains("result"));
  ASSERT_EQ(app.invoke({"list_workspaces"}).status, 0);

  const std::size_t taken = status_bytes(app.process->pid(), "VmSize");
  ASSERT_GT(taken, 0u);
  ChildProcess limit({prlimit->string(), fmt::format("--pid={}", app.process->pid()),
                      fmt::format("--as={}:", taken + kHeadroom)},
                     {}, app.home.path());
  ASSERT_EQ(limit.wait(std::chrono::seconds(60)), 0) << limit.stderr_text();

  {
    auto refused = call("POST", "/api/folders", session, folder_with_empty_lists());
    EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 300);
    EXPECT_EQ(refused.json()["error"], "out of memory while handling POST /api/folders");
    EXPECT_EQ(call("GET", "/api/folders/" + folder, session).status, 200);
  }
  {
    auto refused = rpc(call_carrying_empty_texts());
    EXPECT_EQ(refused["id"], nullptr) << refused.dump().substr(0, 300);  // its id was not read yet
    EXPECT_EQ(refused["error"]["code"], -32603);
    EXPECT_EQ(refused["error"]["message"], "out of memory while reading the request");
    EXPECT_TRUE(rpc(list_tools).contains("result"));
  }
  {
    // The export is written as it is made: the tables' tens of MB go out within the room.
    auto exported = app.invoke({"export_workspace", "--out", (app.home.path() / "export.json").string()});
    EXPECT_EQ(exported.status, 0) << exported.err;
    // A 3 MB paragraph of Markdown read in (the file fits) builds a document of many times that.
    const std::filesystem::path markdown = app.home.path() / "markdown.json";
    write_text(markdown, R"({"format":"drelva-workspace","version":1,"folders":[{"name":"M","pages":[{"name":"P",)"
                         R"("widgets":[{"name":"n","widget_type":"text","markdown":")" +
                             std::string(3 << 20, 'a') + R"("}]}]}]})");
    auto refused = app.invoke({"import_folder", "--arg-file", "text=" + markdown.string()});
    EXPECT_EQ(refused.status, 1) << refused.out.substr(0, 300);
    EXPECT_NE(refused.err.find("out of memory while running import_folder"), std::string::npos) << refused.err;
    EXPECT_EQ(app.invoke({"list_workspaces"}).status, 0);
  }
  {
    // A command line larger than the room: it is read, not run.
    auto refused = app.invoke({"create_workspace", "-"}, fmt::format(R"({{"name":"{}"}})", std::string(32 << 20, 'n')));
    EXPECT_EQ(refused.status, 1) << refused.out.substr(0, 300);
    EXPECT_NE(refused.err.find("out of memory while reading the command"), std::string::npos) << refused.err;
    EXPECT_EQ(app.invoke({"list_workspaces"}).status, 0);
  }
  EXPECT_FALSE(app.process->wait(std::chrono::milliseconds(0))) << app.process->stderr_text();
}

// What a small call built is handed back once it is answered: a call of 4 KB whose table is
// padded to 200,000 cells, in the executable whose allocator the trim serves.
TEST(OutOfMemory, WhatASmallCallBuiltIsHandedBackAfterIt) {
  auto drelva = unsanitized_drelva();
  if (!drelva)
    SKIP_WITHOUT_TOOL(kNoUnsanitizedDrelva);
  RunningApp app;
  app.executable = *drelva;
  const int port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  const auto api = static_cast<unsigned short>(port);
  auto call = [&](const std::string& path, const std::string& token, const std::string& body) {
    return http_request(api, "POST", path, body,
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  const std::string session = http_request(api, "POST", "/api/auth/guest").json()["token"];
  const std::string mcp = call("/api/mcp/tokens", session, R"({"name":"t"})").json()["token"];
  const std::string folder = call("/api/folders", session, R"({"name":"F"})").json()["id"];
  const std::string page = call("/api/folders/" + folder + "/pages", session, R"({"name":"P"})").json()["id"];
  std::string rows = "[[";
  for (int cell = 0; cell < 200; ++cell) rows += cell ? R"(,"")" : R"("")";
  rows += "]";
  for (int row = 0; row < 1'000; ++row) rows += ",[]";
  rows += "]";
  const std::string table = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"add_table_widget","arguments":{{"page_id":"{}","name":"Sheet","rows":{}}}}}}})",
      page, rows);
  ASSERT_LT(table.size(), 5'000u);
  const std::size_t before = status_bytes(app.process->pid(), "RssAnon");
  ASSERT_GT(before, 0u);
  auto added = call("/mcp", mcp, table).json();
  ASSERT_FALSE(added["result"]["isError"].get<bool>()) << added.dump().substr(0, 300);
  // It built some 14 MB, all of it kept by the allocator's free lists until a trim.
  EXPECT_LT(status_bytes(app.process->pid(), "RssAnon"), before + (std::size_t{6} << 20));
}

// A burst of 2 MB calls at once, more than the server's workers: each grows the process a little
// beside the others, none by much over its own run. Once all are answered the process is back
// near where it stood idle.
TEST(OutOfMemory, WhatABurstOfCallsBuiltIsHandedBackAfterIt) {
  auto drelva = throwing_drelva();
  if (!drelva)
    SKIP_WITHOUT_TOOL(
        "this sanitizer build's allocator keeps freed memory in quarantine; set DRELVA_UNSANITIZED_BIN to a drelva "
        "built without sanitizers (scripts/test does)");
  constexpr int kCalls = 64;
  constexpr std::size_t kHeldAfterBurst = std::size_t{80} << 20;
  RunningApp app;
  app.executable = *drelva;
  const int port = app.launch();
  ASSERT_NE(port, 0) << app.process->stderr_text();
  const auto api = static_cast<unsigned short>(port);
  auto call = [&](const std::string& path, const std::string& token, const std::string& body) {
    return http_request(api, "POST", path, body,
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  const std::string session = http_request(api, "POST", "/api/auth/guest").json()["token"];
  const std::string mcp = call("/api/mcp/tokens", session, R"({"name":"t"})").json()["token"];
  const std::string folder = call("/api/folders", session, R"({"name":"F"})").json()["id"];
  const std::string page = call("/api/folders/" + folder + "/pages", session, R"({"name":"P"})").json()["id"];
  // 14,000 rows of 20 short cells: just under the body limit, and within a table's cells.
  std::string rows = "[";
  for (int row = 0; row < 14'000; ++row) {
    rows += row ? ",[" : "[";
    for (int cell = 0; cell < 20; ++cell) rows += cell ? R"(,"cell")" : R"("cell")";
    rows += "]";
  }
  rows += "]";
  const std::string table = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"add_table_widget","arguments":{{"page_id":"{}","name":"Sheet","rows":{}}}}}}})",
      page, rows);
  ASSERT_GT(table.size(), 1'900'000u);
  // One call alone first: what the first of its kind sets up is there before idle is measured.
  ASSERT_FALSE(call("/mcp", mcp, table).json()["result"]["isError"].get<bool>());
  const pid_t pid = app.process->pid();
  const std::size_t idle = status_bytes(pid, "RssAnon");
  ASSERT_GT(idle, 0u);

  std::vector<std::string> outcomes(kCalls);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kCalls; ++i)
      clients.emplace_back([&, i] {
        const auto reply = call("/mcp", mcp, table);
        outcomes[static_cast<std::size_t>(i)] = reply.body.substr(reply.body.find(R"("text":)") + 8, 30);
      });
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.starts_with("Added")) << outcome;
  // Replies and connections are let go a little after the last answer: polled, not timed.
  std::size_t held = 0;
  EXPECT_TRUE(eventually(
      [&] {
        held = status_bytes(pid, "RssAnon");
        return held <= idle + kHeldAfterBurst;
      },
      std::chrono::seconds(60)))
      << "idle " << (idle >> 20) << " MiB, still held " << (held >> 20) << " MiB after the burst";
}

}  // namespace
}  // namespace drelva::test
