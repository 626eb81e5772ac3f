// SQLite running out of memory is memory running out, not a database error: its bare "out of
// memory" never reaches a reply. In process, with SQLite's allocations failing for a while: a
// request gets the server's out-of-memory answer and a desktop command its channel's, and once
// SQLite has memory again both are served.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_channel.h"
#include "support/command_desk.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"

namespace drelva::test {
namespace {

// SQLite's allocator, wrapped before SQLite starts (the first connection of the process starts
// it) so that its allocations can be made to fail.
std::atomic<bool> g_sqlite_starved{false};
sqlite3_mem_methods g_sqlite_memory{};

void* starvable_malloc(int bytes) { return g_sqlite_starved ? nullptr : g_sqlite_memory.xMalloc(bytes); }
void* starvable_realloc(void* block, int bytes) {
  return g_sqlite_starved ? nullptr : g_sqlite_memory.xRealloc(block, bytes);
}

const bool g_starvable = [] {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_memory) != SQLITE_OK) return false;
  sqlite3_mem_methods wrapped = g_sqlite_memory;
  wrapped.xMalloc = starvable_malloc;
  wrapped.xRealloc = starvable_realloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
}();

// While it lives, every allocation SQLite asks for fails (SQLITE_NOMEM).
class SqliteStarved {
 public:
  SqliteStarved() { g_sqlite_starved = true; }
  ~SqliteStarved() { g_sqlite_starved = false; }
  SqliteStarved(const SqliteStarved&) = delete;
  SqliteStarved& operator=(const SqliteStarved&) = delete;
};

TEST(SqliteOutOfMemory, IsAnsweredAsMemoryRunningOutAndTheNextJobIsServed) {
  ASSERT_TRUE(g_starvable) << "SQLite started before its allocator could be wrapped";
  CommandDesk desk;
  const std::string token = desk.srv.guest_token();
  TempDir channel_folder;
  auto channel = platform::CommandChannel::open(
      channel_folder.path(), [&](const std::string& name, const json& args) { return desk.call(name, args); });
  ASSERT_TRUE(channel);
  const auto socket = platform::command_socket_path(channel_folder.path());
  const std::string export_line = "{\"command\":\"export_workspace\",\"args\":{}}\n";
  struct Request {
    std::string method, target, body, answer;
  };
  const Request requests[] = {
      {"POST", "/api/folders", R"({"name":"F"})", "out of memory while handling POST /api/folders"},
      {"GET", "/api/search/texts?q=notes", "", "out of memory while handling GET /api/search/texts"},
  };
  const Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  std::vector<TestResponse> answered;
  std::string exported;
  {
    SqliteStarved starved;
    for (const auto& request : requests)
      answered.push_back(desk.srv.request(request.method, request.target, request.body, headers));
    exported = raw_call(socket, export_line);
  }
  for (std::size_t i = 0; i < answered.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    EXPECT_EQ(answered[i].status, 500) << answered[i].body;
    EXPECT_EQ(answered[i].json()["error"], requests[i].answer);
  }
  EXPECT_EQ(exported, "{\"error\":\"out of memory while running export_workspace\"}\n");

  for (const auto& request : requests)
    EXPECT_EQ(desk.srv.request(request.method, request.target, request.body, headers).status, 200);
  EXPECT_TRUE(raw_call(socket, export_line).starts_with("{\"ok\":"));
}

}  // namespace
}  // namespace drelva::test
