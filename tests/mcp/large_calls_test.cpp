// Small MCP calls that would build far more than they send, against the real executable: a
// header row of many cells over many empty rows, padded to its width, is refused before it is
// built, and the process goes on serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

using namespace drelva;
using namespace drelva::test;

namespace {

// `[["h",...],[],[],...]`: one row of `cells` cells and `empty_rows` empty ones.
std::string ragged(std::size_t cells, std::size_t empty_rows) {
  std::string out = "[[";
  for (std::size_t i = 0; i < cells; ++i) out += i ? R"(,"h")" : R"("h")";
  out += ']';
  for (std::size_t i = 0; i < empty_rows; ++i) out += ",[]";
  return out + ']';
}

TEST(LargeCalls, RaggedTablesAreRefusedAtOnceAndTheProcessServesTheNextCall) {
  RunningApp app;
  const auto port = static_cast<unsigned short>(app.launch());
  ASSERT_NE(port, 0) << app.process->stderr_text();
  const std::string session = http_request(port, "POST", "/api/auth/guest").json()["token"];
  const Headers signed_in = {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}};
  const std::string folder = http_request(port, "POST", "/api/folders", R"({"name":"F"})", signed_in).json()["id"];
  const std::string page =
      http_request(port, "POST", "/api/folders/" + folder + "/pages", R"({"name":"P"})", signed_in).json()["id"];
  const std::string mcp_token =
      http_request(port, "POST", "/api/mcp/tokens", R"({"name":"tests"})", signed_in).json()["token"];
  // The tool's reply: (is_error, text).
  auto table = [&](const std::string& rows) {
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"add_table_widget",)"
        R"("arguments":{{"page_id":"{}","name":"Sheet","rows":{}}}}}}})",
        page, rows);
    auto r = http_request(port, "POST", "/mcp", body,
                          {{"Authorization", "Bearer " + mcp_token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    const ojson reply = r.status == 200 ? r.json() : ojson::object();
    if (!reply.contains("result")) return std::pair{true, reply.dump().substr(0, 300)};
    return std::pair{reply["result"]["isError"].get<bool>(),
                     reply["result"]["content"][0]["text"].get<std::string>()};
  };
  auto widgets = [&] { return http_request(port, "GET", "/api/pages/" + page + "/widgets", "", signed_in); };
  const auto widgets_before = widgets().json().size();

  struct Case {
    std::size_t cells, empty_rows;
    const char* text;
  };
  const Case cases[] = {
      {10'000, 1'000, "that table would have 10,010,000 cells once its rows are evened out; at most 500,000"},
      {1'000, 100'000, "that table would have 100,001,000 cells once its rows are evened out; at most 500,000"},
  };
  for (const auto& c : cases) {
    auto [is_error, text] = table(ragged(c.cells, c.empty_rows));
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_FALSE(app.process->wait(std::chrono::milliseconds(0))) << app.process->stderr_text();

  // The next call is served: a table within the bound is added and read back padded.
  auto [is_error, text] = table(ragged(1'000, 400));
  EXPECT_FALSE(is_error) << text;
  auto listed = widgets();
  ASSERT_EQ(listed.status, 200);
  const ojson all = listed.json();
  ASSERT_EQ(all.size(), widgets_before + 1);
  const ojson& sheet = all.back()["name"] == "Sheet" ? all.back() : all.front();
  ASSERT_EQ(sheet["name"], "Sheet");
  auto data = parse_stored_json(sheet["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["data"].size(), 401u);
  EXPECT_EQ((*data)["data"].back().size(), 1'000u);
}

}  // namespace
