// The managed Ollama server's routes and the AI chat's local mode through the real server,
// against a fake release host and the fake `ollama` of tests/ai.
#include <signal.h>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/fake_ollama_release.h"
#include "support/process.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

class OllamaRoutes : public WidgetFixture {
 protected:
  TempDir work{"drelva-ollama-routes-"};
  FakeOllamaRelease release{work.path()};
  std::string page, chat;

  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
    chat = add_widget(page, "aichat");
  }
  void TearDown() override { srv.post_json("/api/ai-chat/ollama/stop", ojson::object(), owner); }

  TestResponse settings(const ojson& body) {
    return srv.put_json("/api/widgets/" + chat + "/ai-chat/settings", body, writer);
  }
  TestResponse send(const std::string& content) {
    return srv.post_json("/api/widgets/" + chat + "/ai-chat/messages", {{"content", content}}, writer);
  }
  ojson progress_when_done() {
    ojson progress;
    EXPECT_TRUE(eventually(
        [&] {
          progress = srv.get("/api/ai-chat/ollama/pull/progress", owner).json();
          return progress.is_object() && progress["done"] == true;
        },
        std::chrono::seconds(60)));
    return progress;
  }
};

TEST_F(OllamaRoutes, WithoutAnInstallNothingStartsAndNothingIsSaved) {
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/status", owner).body, R"({"installed":false,"running":false})");
  auto start = srv.post_json("/api/ai-chat/ollama/start", ojson::object(), owner);
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.json()["error"], "Ollama isn't installed yet");
  EXPECT_EQ(srv.post_json("/api/ai-chat/ollama/stop", ojson::object(), owner).status, 204);
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/models", owner).body, "[]");
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/pull/progress", owner).body, "null");
  auto del = srv.post_json("/api/ai-chat/ollama/models/delete", {{"model", "x"}}, owner);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.json()["error"], "Ollama server isn't running");

  // The release host has no archive: the local settings change fails and saves nothing.
  auto r = settings({{"mode", "local"}, {"model", "llama3.2:3b"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "failed to download Ollama: HTTP status 404 Not Found");
  EXPECT_EQ(srv.get("/api/widgets/" + chat + "/ai-chat", owner).json()["mode"], "byok");
  ASSERT_EQ(settings({{"mode", "local"}}).status, 200);
  auto s = send("hello");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.json()["error"], "Ollama isn't installed yet");
}

TEST_F(OllamaRoutes, TheLocalModeInstallsStartsWarmsAndChats) {
  release.publish(release.pack(release.good_entries()));
  auto r = settings({{"mode", "local"}, {"model", "tiny:latest"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/status", owner).body, R"({"installed":true,"running":true})");
  bool warmed = false;
  for (auto& record : release.records())
    warmed = warmed || (record.value("request", "") == "/api/generate" && record["body"]["model"] == "tiny:latest" &&
                        record["body"]["keep_alive"] == "30m");
  EXPECT_TRUE(warmed);

  auto reply = send("hello");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["assistant_message"]["content"], "echo: hello");

  // A stopped server is started again by the send; the default model is llama3.2:3b.
  ASSERT_EQ(srv.post_json("/api/ai-chat/ollama/stop", ojson::object(), owner).status, 204);
  ASSERT_EQ(settings({{"mode", "local"}}).status, 200);
  ASSERT_EQ(send("again").status, 200);
  EXPECT_EQ(release.records().back()["body"]["model"], "llama3.2:3b");
  EXPECT_EQ(release.starts().size(), 2u);

  ASSERT_EQ(settings({{"mode", "local"}, {"model", "broken"}}).status, 400);  // the warm-up: unknown model
  auto conn = srv.pool().get();
  ASSERT_TRUE(db::exec(conn->db(), "UPDATE ai_chat_sessions SET model = 'broken' WHERE widget_id = $1", chat));
  auto broken = send("x");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.json()["error"], R"(Ollama returned 500 Internal Server Error: {"error": "runner crashed"})");
}

TEST_F(OllamaRoutes, ModelsArePulledListedAndDeleted) {
  release.publish(release.pack(release.good_entries()));
  auto pull = srv.post_json("/api/ai-chat/ollama/pull", {{"model", "new:model"}}, owner);
  ASSERT_EQ(pull.status, 200);
  EXPECT_EQ(pull.body, R"({"model":"new:model","status":"starting","completed":0,"total":0,"done":false,"error":null})");
  EXPECT_EQ(dump_json(progress_when_done()),
            R"({"model":"new:model","status":"success","completed":60,"total":100,"done":true,"error":null})");
  auto models = srv.get("/api/ai-chat/ollama/models", owner);
  ASSERT_EQ(models.status, 200);
  EXPECT_EQ(models.json().size(), 3u);
  EXPECT_EQ(srv.post_json("/api/ai-chat/ollama/models/delete", {{"model", "new:model"}}, owner).status, 204);
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/models", owner).json().size(), 2u);
  EXPECT_EQ(srv.post_json("/api/ai-chat/ollama/pull", ojson::object(), owner).status, 422);
}

TEST(OllamaExit, QuittingTheApplicationStopsTheServer) {
  TempDir home("drelva-ollama-exit-");
  FakeOllamaRelease release(home.path());
  release.publish(release.pack(release.good_entries()));
  auto port = free_loopback_port();
  ChildProcess app({DRELVA_BIN}, {{"HOME", home.path().string()}, {"DRELVA_PORT", std::to_string(port)},
                                  {"DRELVA_TOKEN_SECRET", kTestTokenSecret}, {"API_KEY_ENC_SECRET", kTestApiKeySecret},
                                  {"DRELVA_OLLAMA_RELEASE_URL", std::getenv("DRELVA_OLLAMA_RELEASE_URL")},
                                  {"DRELVA_OLLAMA_PORT", std::getenv("DRELVA_OLLAMA_PORT")},
                                  {"FAKE_OLLAMA_INFO", release.info_file().string()}},
                   home.path());
  ASSERT_TRUE(eventually([&] { return app.stderr_text().find("Drelva is serving") != std::string::npos; }));
  // The guest signs in and starts a pull, which installs and starts the server.
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  net::Request guest("POST", base + "/api/auth/guest");
  guest.header("host", "127.0.0.1:" + std::to_string(port));
  auto signed_in = net::send(guest);
  ASSERT_TRUE(signed_in && signed_in->status == 200);
  std::string token = json::parse(signed_in->body)["token"];
  net::Request pull("POST", base + "/api/ai-chat/ollama/pull");
  pull.json(ojson{{"model", "new:model"}}).header("authorization", "Bearer " + token);
  ASSERT_TRUE(net::send(pull));
  ASSERT_TRUE(eventually([&] { return !release.starts().empty(); }, std::chrono::seconds(60)));
  pid_t server = release.starts()[0]["pid"].get<pid_t>();
  app.signal(SIGTERM);
  auto status = app.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0; }));
}

}  // namespace
}  // namespace drelva::test
