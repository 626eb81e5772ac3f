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

// The tools/call that adds a table of `rows` (JSON) to the page.
std::string table_call(const std::string& page, const std::string& rows, int id = 1) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"add_table_widget","arguments":{{"page_id":"{}","name":"Sheet","rows":{}}}}}}})",
      id, page, rows);
}

// A table of `rows` rows of 20 empty cells, as an assistant adds it.
std::string add_table(const std::string& page, int rows) {
  std::string cells = "[";
  for (int row = 0; row < rows; ++row) {
    cells += row ? ",[" : "[";
    for (int cell = 0; cell < 20; ++cell) cells += cell ? R"(,"")" : R"("")";
    cells += "]";
  }
  return table_call(page, cells + "]");
}

// A call of 8 KB whose table is padded to the most cells a table may have (2,500 rows of 200):
// the tool runs out while it builds, long after the arguments were read.
std::string add_padded_table(const std::string& page) {
  constexpr int kWidth = 200;
  std::string rows = "[[";
  for (int cell = 0; cell < kWidth; ++cell) rows += cell ? R"(,"")" : R"("")";
  rows += "]";
  for (int row = 1; row < 500'000 / kWidth; ++row) rows += ",[]";
  return table_call(page, rows + "]", 5);
}

// A launched application's API, signed in as the guest, with an MCP token and a page to write on.
struct GuestPage {
  unsigned short api = 0;  // 0: the application did not start
  std::string session, mcp, page;
  TestResponse post(const std::string& path, const std::string& token, const std::string& body) const {
    return http_request(api, "POST", path, body,
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }
  ojson rpc(const std::string& body) const { return post("/mcp", mcp, body).json(); }
};

GuestPage launch_with_page(RunningApp& app) {
  GuestPage guest;
  guest.api = static_cast<unsigned short>(app.launch());
  if (!guest.api) return guest;
  guest.session = http_request(guest.api, "POST", "/api/auth/guest").json()["token"];
  guest.mcp = guest.post("/api/mcp/tokens", guest.session, R"({"name":"t"})").json()["token"];
  const std::string folder = guest.post("/api/folders", guest.session, R"({"name":"F"})").json()["id"];
  guest.page = guest.post("/api/folders/" + folder + "/pages", guest.session, R"({"name":"P"})").json()["id"];
  return guest;
}

// Holds the running process to the address space it takes now plus kHeadroom.
void limit_address_space(const RunningApp& app, const std::filesystem::path& prlimit) {
  const std::size_t taken = status_bytes(app.process->pid(), "VmSize");
  ASSERT_GT(taken, 0u);
  ChildProcess limit({prlimit.string(), fmt::format("--pid={}", app.process->pid()),
                      fmt::format("--as={}:", taken + kHeadroom)},
                     {}, app.home.path());
  ASSERT_EQ(limit.wait(std::chrono::seconds(60)), 0) << limit.stderr_text();
}

// Each test runs a drelva whose allocator throws and hands memory back as the trim asks; those
// under an address-space limit set it with prlimit.
class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto drelva = unsanitized_drelva();
    if (!drelva)
      SKIP_WITHOUT_TOOL(
          "this sanitizer build's drelva ends on a failed allocation instead of throwing std::bad_alloc, and its "
          "allocator keeps freed memory in quarantine; set DRELVA_UNSANITIZED_BIN to a drelva built without "
          "sanitizers (scripts/test does)");
    app.executable = *drelva;
    prlimit = find_on_path("prlimit");
  }
  RunningApp app;
  std::optional<std::filesystem::path> prlimit;
};

TEST_F(OutOfMemory, EndsTheJobThatRanOutAndTheProcessServesTheNext) {
  if (!prlimit) SKIP_WITHOUT_TOOL("prlimit (util-linux) is not available");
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

  limit_address_space(app, *prlimit);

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

// A tool that runs out while it builds, and a request whose query may carry a token, in a
// process that built little before the limit (so its allocator holds little free room).
TEST_F(OutOfMemory, ATooLargeBuildInsideAToolIsTheCallsErrorAndTheQueryIsKeptOutOfTheAnswer) {
  if (!prlimit) SKIP_WITHOUT_TOOL("prlimit (util-linux) is not available");
  app.extra["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1";
  // Every request logged, with its query's keys.
  app.extra["RUST_LOG"] = "ts_drelva_lib::server=debug";
  const GuestPage guest = launch_with_page(app);
  ASSERT_NE(guest.api, 0) << app.process->stderr_text();
  ASSERT_FALSE(guest.rpc(add_table(guest.page, 10))["result"]["isError"].get<bool>());
  limit_address_space(app, *prlimit);

  {
    auto refused = guest.rpc(add_padded_table(guest.page));
    EXPECT_EQ(refused["id"], 5) << refused.dump().substr(0, 300) << app.process->stderr_text();
    EXPECT_EQ(refused["error"]["code"], -32603);
    EXPECT_EQ(refused["error"]["message"], "out of memory while calling add_table_widget");
    EXPECT_FALSE(guest.rpc(add_table(guest.page, 10))["result"]["isError"].get<bool>());
  }
  {
    // A query's values may be tokens: the answer and its log line name the path alone.
    const std::string secret = "drl_the-query-holds-this";
    auto refused = guest.post("/api/folders?token=" + secret, guest.session, folder_with_empty_lists());
    EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 300);
    EXPECT_EQ(refused.json()["error"], "out of memory while handling POST /api/folders");
    const std::string log = app.process->stdout_text();
    EXPECT_NE(log.find("out of memory while handling POST /api/folders\n"), std::string::npos) << log;
    EXPECT_NE(log.find("query_keys=[token]"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  EXPECT_FALSE(app.process->wait(std::chrono::milliseconds(0))) << app.process->stderr_text();
}

// What a small call built is handed back once it is answered: a call of 4 KB whose table is
// padded to 200,000 cells, in the executable whose allocator the trim serves.
TEST_F(OutOfMemory, WhatASmallCallBuiltIsHandedBackAfterIt) {
  const GuestPage guest = launch_with_page(app);
  ASSERT_NE(guest.api, 0) << app.process->stderr_text();
  std::string rows = "[[";
  for (int cell = 0; cell < 200; ++cell) rows += cell ? R"(,"")" : R"("")";
  rows += "]";
  for (int row = 0; row < 1'000; ++row) rows += ",[]";
  const std::string table = table_call(guest.page, rows + "]");
  ASSERT_LT(table.size(), 5'000u);
  const std::size_t before = status_bytes(app.process->pid(), "RssAnon");
  ASSERT_GT(before, 0u);
  auto added = guest.rpc(table);
  ASSERT_FALSE(added["result"]["isError"].get<bool>()) << added.dump().substr(0, 300);
  // It built some 14 MB, all of it kept by the allocator's free lists until a trim.
  EXPECT_LT(status_bytes(app.process->pid(), "RssAnon"), before + (std::size_t{6} << 20));
}

// A burst of 2 MB calls at once, more than the server's workers: each grows the process a little
// beside the others, none by much over its own run. Once all are answered the process is back
// near where it stood idle.
TEST_F(OutOfMemory, WhatABurstOfCallsBuiltIsHandedBackAfterIt) {
  constexpr int kCalls = 64;
  constexpr std::size_t kHeldAfterBurst = std::size_t{80} << 20;
  const GuestPage guest = launch_with_page(app);
  ASSERT_NE(guest.api, 0) << app.process->stderr_text();
  // 14,000 rows of 20 short cells: just under the body limit, and within a table's cells.
  std::string rows = "[";
  for (int row = 0; row < 14'000; ++row) {
    rows += row ? ",[" : "[";
    for (int cell = 0; cell < 20; ++cell) rows += cell ? R"(,"cell")" : R"("cell")";
    rows += "]";
  }
  const std::string table = table_call(guest.page, rows + "]");
  ASSERT_GT(table.size(), 1'900'000u);
  // One call alone first: what the first of its kind sets up is there before idle is measured.
  ASSERT_FALSE(guest.rpc(table)["result"]["isError"].get<bool>());
  const pid_t pid = app.process->pid();
  const std::size_t idle = status_bytes(pid, "RssAnon");
  ASSERT_GT(idle, 0u);

  std::vector<std::string> outcomes(kCalls);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kCalls; ++i)
      clients.emplace_back([&, i] {
        const auto reply = guest.post("/mcp", guest.mcp, table);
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
