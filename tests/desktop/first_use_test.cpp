// What a user meets through the real executable in an empty home: every local address the
// application hands out names the port it serves, a body that is not JSON is answered in plain
// words, and a stored key the installation's secret no longer opens asks to be entered again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/wait.h>

#include "support/process.h"
#include "support/test_server.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

// The port's digits follow this text directly, so its length is also the offset where the port is
// read from.
constexpr std::string_view kServing = "Drelva is serving http://127.0.0.1:";

// The application started in `home` on a free port (DRELVA_PORT=0), stopped with SIGTERM.
class App {
 public:
  App(const fs::path& home, std::map<std::string, std::string> extra = {})
      : process_(std::vector<std::string>{DRELVA_BIN}, test::app_environment(home, extra), home) {
    // The line's end is awaited, not its start: stderr can arrive in pieces, and a port read from
    // half a line could be cut short.
    bool serving = test::eventually([&] { return process_.stderr_text().find(")\n") != std::string::npos; });
    auto err = process_.stderr_text();
    // Nothing may come before the serving line on stderr, or the offset into it would be wrong. A
    // failure here does not end the test, so port_ can stay 0.
    EXPECT_TRUE(serving && err.starts_with(kServing)) << err;
    // stoi stops at the first character that is not a digit: "...127.0.0.1:5123/" would give 5123.
    if (err.starts_with(kServing)) port_ = static_cast<unsigned short>(std::stoi(err.substr(kServing.size())));
  }
  // Waiting for the exit, not only signalling, means the process is gone when the scope ends, so a
  // later App can open the same home. Each test thereby also checks that SIGTERM ends in exit
  // status 0.
  ~App() {
    process_.signal(SIGTERM);
    auto status = process_.wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process_.stderr_text();
  }

  unsigned short port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  test::TestResponse call(const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body = "") {
    test::Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::http_request(port_, method, path, body, headers);
  }
  // Needs no token of its own, so it can be the first call to a fresh application.
  std::string guest() { return test::http_request(port_, "POST", "/api/auth/guest").json()["token"]; }

 private:
  test::ChildProcess process_;
  unsigned short port_ = 0;
};

}  // namespace

TEST(FirstUse, EveryAddressHandedOutNamesTheServedPort) {
  test::TempDir home;
  // Declared after `home`, so it is destroyed first: the process has stopped before its folder
  // goes.
  App app(home.path());
  ASSERT_NE(app.port(), 0);
  // 4000 is the port the bridge's help gives as default; served there, an address with the default
  // written into it would pass unnoticed.
  ASSERT_NE(app.port(), 4000);
  const std::string mcp = app.base() + "/mcp";
  auto token = app.guest();

  auto connections = app.call("GET", "/api/mcp/connections", token);
  ASSERT_EQ(connections.status, 200) << connections.body;
  EXPECT_EQ(connections.json()["mcp_url"], mcp);

  auto clients = app.call("GET", "/api/mcp/clients", token);
  ASSERT_EQ(clients.status, 200) << clients.body;
  ASSERT_EQ(clients.json().size(), 2u);
  for (const auto& client : clients.json()) {
    // The preview is a string that itself holds JSON, hence the second parse. Its "drelva" entry
    // stands at the top, while the written files keep it under "mcpServers".
    auto preview = ojson::parse(client["preview"].get<std::string>());
    const auto& entry = preview["drelva"];
    EXPECT_EQ(client["id"] == "claude_code" ? entry["url"] : entry["args"][1], mcp) << client["preview"];
  }

  // The written configurations: the HTTP entry's address and the bridge entry's argument.
  ASSERT_EQ(app.call("POST", "/api/mcp/clients/claude_code", token).status, 200);
  auto code = ojson::parse(test::read_text(home.path() / ".claude.json"));
  EXPECT_EQ(code["mcpServers"]["drelva"]["url"], mcp);
  ASSERT_EQ(app.call("POST", "/api/mcp/clients/claude_app", token).status, 200);
  // Taken by position, so the id is checked before config_path is trusted to be this client's
  // file.
  auto app_status = app.call("GET", "/api/mcp/clients", token).json()[1];
  ASSERT_EQ(app_status["id"], "claude_app");
  auto desktop = ojson::parse(test::read_text(app_status["config_path"].get<std::string>()));
  EXPECT_EQ(desktop["mcpServers"]["drelva"]["args"], ojson::array({"mcp-bridge", mcp}));
}

TEST(FirstUse, BodiesThatAreNotJsonAreAnsweredInPlainWords) {
  test::TempDir home;
  App app(home.path());
  auto token = app.guest();
  const std::string prefix = "Failed to parse the request body as JSON: ";
  struct Case {
    std::string body, says;
  };
  // Columns count from 1, and input that ends too early is reported one past its last character:
  // the first body has 19 characters, so column 20. A number is reported where it starts, its sign
  // included, and the column starts again after a newline. 1e400 is beyond a double's range, about
  // 1.8e308.
  const Case cases[] = {
      {R"({"name": "x", "a": )", "expected a value at line 1, column 20"},
      {R"({"name":"A",)", "expected a member name at line 1, column 13"},
      {R"({"size": 1e400})", "the number 1e400 at line 1, column 10 is out of range"},
      {"{\"name\": \"x\",\n  \"n\": -1e400}", "the number -1e400 at line 2, column 8 is out of range"},
      {R"({"name": "x",, })", "unexpected ',' at line 1, column 14"},
  };
  for (const auto& c : cases) {
    auto r = app.call("POST", "/api/folders", token, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, prefix + c.says) << c.body;
  }
}

TEST(FirstUse, AKeyTheSecretNoLongerOpensAsksToBeEnteredAgain) {
  test::TempDir home;
  // Kept outside the block because the widget made in the first run is used in the second.
  std::string token, widget;
  {
    App app(home.path());
    token = app.guest();
    ASSERT_EQ(app.call("PUT", "/api/users/me/api-keys/openai", token, R"({"api_key":"sk-test"})").status, 200);
    auto folder = app.call("POST", "/api/folders", token, R"({"name":"F"})").json()["id"].get<std::string>();
    auto page = app.call("POST", "/api/folders/" + folder + "/pages", token, R"({"name":"P"})");
    ASSERT_EQ(page.status, 200) << page.body;
    auto chat = app.call("POST", "/api/pages/" + page.json()["id"].get<std::string>() + "/widgets", token,
                         R"({"name":"Chat","widget_type":"aichat"})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    widget = chat.json()["id"];
    // With "byok" the chat depends on the key stored above, so the later message has to open it.
    ASSERT_EQ(app.call("PUT", "/api/widgets/" + widget + "/ai-chat/settings", token,
                       R"({"mode":"byok","provider":"openai"})")
                  .status,
              200);
  }
  // The data folder as it was, under another installation secret (its configuration folder lost).
  App app(home.path(), {{"API_KEY_ENC_SECRET", "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE="}});
  // Signs in again at the restarted application; the widget must still be reachable with the new
  // token for the key to be what fails.
  token = app.guest();
  auto r = app.call("POST", "/api/widgets/" + widget + "/ai-chat/messages", token, R"({"content":"hello"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":"The saved OpenAI key can't be read on this computer - enter it again in the settings"})");
}
