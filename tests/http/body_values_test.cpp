// What a request body's values may take, through the real server: a body of nothing but tiny
// values is refused with 413 before the route runs; a body of the same size in a real shape is
// read and served; the MCP endpoint serves the documents an assistant hands over and names a
// refusal as the routes do; the memory of a refused body goes back to the system.
#include <dlfcn.h>
#include <malloc.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "db/query.h"
#include "mcp/tokens.h"
#include "support/test_server.h"
#include "util/ids.h"
#include "util/time.h"

namespace {

// What the process has allocated and not freed, by the allocator it runs on.
std::size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::atomic<int> trims{0};
std::atomic<std::size_t> allocated_at_trim{0};

}  // namespace

// The allocator's trim as the application calls it, seen by the test: how often, and what was
// still allocated at the time (the values of a body must be freed before their memory can go).
extern "C" int malloc_trim(std::size_t pad) noexcept {
  allocated_at_trim = allocated_now();
  ++trims;
  static const auto real = reinterpret_cast<int (*)(std::size_t)>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return real ? real(pad) : 0;
}

namespace drelva::test {
namespace {

// `{"name": NAME, "notes": [ITEM,...]}` just under the body limit; the folder route ignores `notes`.
std::string folder_with_notes(const std::string& name, const std::string& item) {
  std::string body = R"({"name":")" + name + R"(","notes":[)";
  while (body.size() + item.size() + 3 < 2'000'000) body += item + ',';
  body += item + "]}";
  return body;
}

std::int64_t folders_named(TestServer& srv, const std::string& name) {
  auto conn = srv.pool().get();
  EXPECT_TRUE(conn.has_value());
  auto count = db::query_one(conn->db(), "SELECT COUNT(*) AS n FROM folders WHERE name = $1",
                             [](const db::Row& row) { return row.i64("n"); }, name);
  EXPECT_TRUE(count.has_value());
  return count.value_or(-1);
}

TEST(BodyValues, TinyValuesAreRefusedWith413AndARealShapeOfTheSameSizeIsServed) {
  TestServer srv;
  const std::string token = srv.guest_token();
  const Headers headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  auto refused = srv.request("POST", "/api/folders", folder_with_notes("Tiny", R"({"a":0})"), headers);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body,
            "Failed to read the request body: too many values: reading it would take more than 16 times its size in "
            "memory");
  EXPECT_EQ(folders_named(srv, "Tiny"), 0);

  auto served = srv.request(
      "POST", "/api/folders",
      folder_with_notes("Cards", R"({"id":"c1","title":"Fix login","column":"todo","order":3,"tags":["auth"]})"),
      headers);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(folders_named(srv, "Cards"), 1);
}

// The process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// `[ITEM,...]` of `count` items.
std::string array_of(std::size_t count, const std::function<std::string(std::size_t)>& item) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item(i);
  }
  return out + "]";
}

// Rows of 20 cells, each cell's text given by `cell(row * 20 + column)`.
std::string sheet(std::size_t rows, const std::function<std::string(std::size_t)>& cell) {
  return array_of(rows, [&](std::size_t row) { return array_of(20, [&](std::size_t c) { return cell(row * 20 + c); }); });
}

// `{"a":{"a":...0...}}`, `levels` deep.
std::string nested(int levels) {
  std::string deep;
  for (int i = 0; i < levels; ++i) deep += R"({"a":)";
  return deep + "0" + std::string(static_cast<std::size_t>(levels), '}');
}

class McpBodies : public ::testing::Test {
 protected:
  TestServer srv;
  std::string session = srv.guest_token();
  std::string token = mcp::create_token(*srv.state(), srv.user_id("guest"), "tests").value().token;

  // The JSON-RPC reply to a body written as text: a DOM would cost the test what it costs the server.
  ojson rpc(const std::string& body) {
    auto r = srv.request("POST", "/mcp", body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return r.json();
  }
  static std::string call_text(const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
           "}}";
  }
  // The tool's text, failing the test when the call is refused or the tool fails.
  std::string tool(const std::string& name, const std::string& arguments) {
    ojson reply = rpc(call_text(name, arguments));
    if (!reply.contains("result")) {
      ADD_FAILURE() << name << ": " << reply.dump().substr(0, 300);
      return {};
    }
    EXPECT_FALSE(reply["result"]["isError"].get<bool>()) << reply.dump().substr(0, 300);
    return reply["result"]["content"][0]["text"].get<std::string>();
  }
  static std::string id_in(const std::string& text, const std::string& key) {
    auto at = text.find(key + ": ");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return text.substr(at, text.find(')', at) - at);
  }
  std::string new_page() {
    const std::string folder = id_in(tool("create_folder", R"({"name":"Sheets"})"), "folder_id");
    return id_in(tool("create_page", R"({"folder_id":")" + folder + R"(","name":"Sheets"})"), "page_id");
  }
  std::optional<std::string> widget_data(const std::string& id) {
    auto conn = srv.pool().get();
    return db::query_one(conn->db(), "SELECT data FROM widgets WHERE id = $1",
                         [](const db::Row& row) { return row.opt_text("data"); }, id)
        .value_or(std::nullopt);
  }
};

TEST_F(McpBodies, DocumentsAnAssistantHandsOverAreServedThroughMcpAndHttpAlike) {
  const std::string page = new_page();
  struct Sheet {
    const char* what;
    std::string rows;
    std::size_t count;
  };
  const Sheet sheets[] = {
      {"10,000 rows of 20 empty cells", sheet(10'000, [](std::size_t) { return R"("")"; }), 10'000},
      {"a sparse sheet of 1.5 MB", sheet(23'500, [](std::size_t c) { return c % 10 == 3 ? R"("x")" : R"("")"; }), 23'500},
  };
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.what);
    const std::string text = tool("add_table_widget", R"({"page_id":")" + page + R"(","name":"Sheet","rows":)" + s.rows + "}");
    const std::string id = id_in(text, "widget_id");
    auto stored = widget_data(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ojson::parse(*stored)["data"].size(), s.count);
    // The same table saved by the web page, when its text fits in a body.
    if (s.count == 10'000) {
      auto saved = srv.put_json("/api/widgets/" + id + "/data", {{"data", *stored}}, session);
      EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 300);
    }
  }

  // A megabyte of cards as a board's tasks.
  const std::string tasks = array_of(10'500, [](std::size_t i) {
    return fmt::format(R"({{"title":"Task {} of the release","priority":"{}","points":3,"description":"What is left to do."}})", i,
                       i % 3 ? "medium" : "high");
  });
  ASSERT_GT(tasks.size(), 1'000'000u);
  const std::string board =
      tool("add_scrum_board", R"({"page_id":")" + page + R"(","name":"Release","tasks":)" + tasks + "}");
  EXPECT_NE(board.find("It has 10500 task(s)."), std::string::npos) << board;
  // A megabyte of cards saved by the web page as the board's data.
  const std::string stored = R"({"columns":[{"id":"todo","name":"To Do"}],"tasks":)" + array_of(7'000, [](std::size_t i) {
    return fmt::format(R"({{"id":"task-{}","title":"Task {} of the release","priority":"medium","points":3,)"
                       R"("columnId":"todo","order":{},"description":"What is left to do."}})",
                       i, i, i);
  }) + "}";
  ASSERT_GT(stored.size(), 1'000'000u);
  auto saved = srv.put_json("/api/widgets/" + id_in(board, "widget_id") + "/data", {{"data", stored}}, session);
  EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 300);

  // A layout of 2,000 widgets from the web page.
  {
    auto conn = srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(),
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                         "INSERT INTO widgets (id, page_id, name, widget_type, order_index, created_at, updated_at) "
                         "SELECT 'w-' || i, $1, 'Cell ' || i, 'table', 100 + i, $2, $2 FROM n",
                         page, now_rfc3339()));
  }
  const std::string layout = R"({"widgets":)" + array_of(2'000, [](std::size_t i) {
    return fmt::format(R"({{"id":"w-{}","order_index":{},"column_span":6,"row_span":3,"column_offset":{}}})", i, i, i % 6);
  }) + "}";
  auto laid = srv.request("PUT", "/api/pages/" + page + "/widgets/layout", layout,
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}});
  EXPECT_EQ(laid.status, 200) << laid.body.substr(0, 300);
}

TEST_F(McpBodies, ARefusedBodyIsNamedAsTheRoutesNameItAndLargeObjectsAreRead) {
  constexpr std::size_t kFlood = 1'900'000 / 3;
  const std::pair<const char*, std::string> refused[] = {
      {"[] elements", array_of(kFlood, [](std::size_t) { return "[]"; })},
      {"{} elements", array_of(kFlood, [](std::size_t) { return "{}"; })},
      {"\"\" elements", array_of(kFlood, [](std::size_t) { return R"("")"; })},
      {"a member nested 300 levels", nested(300)},
  };
  for (const auto& [what, value] : refused) {
    SCOPED_TRACE(what);
    // What a route answers for the same value in its body.
    auto route = srv.request("POST", "/api/folders", R"({"name":"Refused","notes":)" + value + "}",
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session}});
    EXPECT_TRUE(route.status == 413 || route.status == 422) << route.status;
    ojson reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"carried":)" + value + "}}");
    EXPECT_EQ(reply.dump(), ojson({{"jsonrpc", "2.0"}, {"id", nullptr},
                                   {"error", {{"code", -32600}, {"message", route.body}}}})
                                .dump());
  }

  // Objects of 40 members, their keys looked up in a set while each is read.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const std::string objects = array_of(7'000, [&](std::size_t i) {
    std::string object = "{";
    for (std::size_t m = 0; m < letters.size(); ++m) object += fmt::format(R"({}"{}":{})", m ? "," : "", letters[m], i % 10);
    return object + "}";
  });
  ojson listed = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"carried":)" + objects + "}}");
  EXPECT_TRUE(listed.contains("result")) << listed.dump().substr(0, 300);
}

TEST(BodyValuesMemory, TheMemoryOfALargeRefusedBodyGoesBackToTheSystem) {
  TestServer srv;
  const std::string token = srv.guest_token();
  const Headers headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  const std::string body = folder_with_notes("Tiny", R"({"a":0})");
  ASSERT_EQ(srv.request("POST", "/api/folders", body, headers).status, 413);  // the server's own start-up is done
  const std::size_t allocated = allocated_now();
  const std::size_t resident = resident_bytes();
  const int trims_before = trims;
  // Reading it built some 30 MB of values before the refusal.
  ASSERT_EQ(srv.request("POST", "/api/folders", body, headers).status, 413);
  // The route's trim ran before the reply went out, once those values were freed: what was
  // allocated then is the body's text and little more.
  ASSERT_GT(trims.load(), trims_before);
  constexpr std::size_t kGenerous = std::size_t{12} << 20;
  EXPECT_LT(allocated_at_trim.load(), allocated + kGenerous);
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's allocator keeps freed blocks in quarantine: the process's size says nothing there.)
  EXPECT_LT(resident_bytes(), resident + kGenerous);
#else
  (void)resident;
#endif
}

}  // namespace
}  // namespace drelva::test
