// The managed Ollama server's routes and the AI chat's local mode through the real server,
// against a fake release host and the fake `ollama` of tests/ai.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/fake_ollama_release.h"
#include "support/process.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

// Holds a page with one AI chat widget. Chat settings and messages go out as `writer`, while the
// calls that manage the server go out as `owner`.
class OllamaRoutes : public WidgetFixture {
 protected:
  // Declared before `release`, which is built from its path: members are constructed in this order
  // and destroyed in reverse.
  TempDir work{"drelva-ollama-routes-"};
  FakeOllamaRelease release{work.path()};
  std::string page, chat;

  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
    chat = add_widget(page, "aichat");
  }
  // Stops the server a test may have started; with none running the route still answers 204.
  void TearDown() override { srv.post_json("/api/ai-chat/ollama/stop", ojson::object(), owner); }

  TestResponse settings(const ojson& body) {
    return srv.put_json("/api/widgets/" + chat + "/ai-chat/settings", body, writer);
  }
  TestResponse send(const std::string& content) {
    return srv.post_json("/api/widgets/" + chat + "/ai-chat/messages", {{"content", content}}, writer);
  }
  // Polls the progress route for up to a minute until the pull reports `done`. On a time-out the
  // failure is recorded and the last progress seen is returned.
  ojson progress_when_done() {
    ojson progress;
    EXPECT_TRUE(eventually(
        [&] {
          progress = srv.get("/api/ai-chat/ollama/pull/progress", owner).json();
          // The object check comes first because the route answers `null` when there has been no
          // pull.
          return progress.is_object() && progress["done"] == true;
        },
        std::chrono::seconds(60)));
    return progress;
  }
};

// Nothing is published here, so the release host answers 404 for the archive.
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
  // Still the mode from before the failed change.
  EXPECT_EQ(srv.get("/api/widgets/" + chat + "/ai-chat", owner).json()["mode"], "byok");
  // Without a model the local mode is saved with no install. The send after it does not install
  // either and reports what is missing.
  ASSERT_EQ(settings({{"mode", "local"}}).status, 200);
  auto s = send("hello");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.json()["error"], "Ollama isn't installed yet");
}

TEST_F(OllamaRoutes, TheLocalModeInstallsStartsWarmsAndChats) {
  // Must come before the settings change, which downloads the archive.
  release.publish(release.pack(release.good_entries()));
  auto r = settings({{"mode", "local"}, {"model", "tiny:latest"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Read right after the 200: the settings call answers only once the server is installed and
  // running.
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/status", owner).body, R"({"installed":true,"running":true})");
  bool warmed = false;
  // Not every record need be a request, so `value` falls back to an empty string, and `&&` keeps
  // `body` from being read unless the request matched.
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
  // One start from the first settings change and one after the stop.
  EXPECT_EQ(release.starts().size(), 2u);

  ASSERT_EQ(settings({{"mode", "local"}, {"model", "broken"}}).status, 400);  // the warm-up: unknown model
  auto conn = srv.pool().get();
  // The settings route has just refused this model, so it is written straight into the session to
  // make the send itself meet the failure.
  ASSERT_TRUE(db::exec(conn->db(), "UPDATE ai_chat_sessions SET model = 'broken' WHERE widget_id = $1", chat));
  auto broken = send("x");
  EXPECT_EQ(broken.status, 400);
  // The server's 500 reaches the client as a 400, with its status and body kept in the text.
  EXPECT_EQ(broken.json()["error"], R"(Ollama returned 500 Internal Server Error: {"error": "runner crashed"})");
}

TEST_F(OllamaRoutes, ModelsArePulledListedAndDeleted) {
  release.publish(release.pack(release.good_entries()));
  // No settings change or start comes before this, so the pull has to bring up the server itself.
  // It answers at once with `starting` and goes on in the background.
  auto pull = srv.post_json("/api/ai-chat/ollama/pull", {{"model", "new:model"}}, owner);
  ASSERT_EQ(pull.status, 200);
  EXPECT_EQ(pull.body, R"({"model":"new:model","status":"starting","completed":0,"total":0,"done":false,"error":null})");
  // The end is told by `done`, not by the counts: a finished pull may stand at 60 of 100.
  EXPECT_EQ(dump_json(progress_when_done()),
            R"({"model":"new:model","status":"success","completed":60,"total":100,"done":true,"error":null})");
  auto models = srv.get("/api/ai-chat/ollama/models", owner);
  ASSERT_EQ(models.status, 200);
  // The pulled model is one of the three; deleting it leaves two.
  EXPECT_EQ(models.json().size(), 3u);
  EXPECT_EQ(srv.post_json("/api/ai-chat/ollama/models/delete", {{"model", "new:model"}}, owner).status, 204);
  EXPECT_EQ(srv.get("/api/ai-chat/ollama/models", owner).json().size(), 2u);
  EXPECT_EQ(srv.post_json("/api/ai-chat/ollama/pull", ojson::object(), owner).status, 422);
}

// The processes of a process group that have not ended (a zombie waiting for its parent has).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Only all-digit names are processes; `/proc` has other entries too, such as `self`.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    // The last `)` is taken because a command name may itself hold spaces and parentheses: in `12
    // (a) b) S 1 12` the first one would cut the name short.
    auto close = stat.rfind(')');
    // Without it there are no fields to read, so the entry is skipped.
    if (close == std::string::npos) continue;
    // After "(comm)": state, ppid, pgrp.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    // A line that does not parse is left out, as are zombies (`Z`) and dead processes (`X`).
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// Runs the real executable as a child process, since only a process that truly exits can show what
// it leaves behind.
TEST(OllamaExit, QuittingTheApplicationEndsTheServerAndItsRunners) {
  TempDir home("drelva-ollama-exit-");
  FakeOllamaRelease release(home.path());
  release.publish(release.pack(release.good_entries()));
  auto port = free_loopback_port();
  // The release URL and the Ollama port are handed on from this process's environment, so both
  // must be set by now: a string cannot be built from a null pointer.
  ChildProcess app({DRELVA_BIN}, {{"HOME", home.path().string()}, {"DRELVA_PORT", std::to_string(port)},
                                  {"DRELVA_TOKEN_SECRET", kTestTokenSecret}, {"API_KEY_ENC_SECRET", kTestApiKeySecret},
                                  {"DRELVA_OLLAMA_RELEASE_URL", std::getenv("DRELVA_OLLAMA_RELEASE_URL")},
                                  {"DRELVA_OLLAMA_PORT", std::getenv("DRELVA_OLLAMA_PORT")},
                                  {"FAKE_OLLAMA_INFO", release.info_file().string()}},
                   home.path());
  // Requests may start only once the application says that it is serving.
  ASSERT_TRUE(eventually([&] { return app.stderr_text().find("Drelva is serving") != std::string::npos; }));
  // The guest makes a chat widget and sets it to a local model: the install, the start and the
  // warm-up follow, and the warm-up makes the fake server start a runner in its group.
  auto guest = http_request(port, "POST", "/api/auth/guest");
  ASSERT_EQ(guest.status, 200) << guest.body;
  Headers auth = {{"authorization", "Bearer " + guest.json()["token"].get<std::string>()},
                  {"content-type", "application/json"}};
  auto folder = http_request(port, "POST", "/api/folders", R"({"name":"F"})", auth);
  ASSERT_EQ(folder.status, 200) << folder.body;
  auto page = http_request(port, "POST", "/api/folders/" + folder.json()["id"].get<std::string>() + "/pages",
                           R"({"name":"P"})", auth);
  ASSERT_EQ(page.status, 200) << page.body;
  auto widget = http_request(port, "POST", "/api/pages/" + page.json()["id"].get<std::string>() + "/widgets",
                             R"({"name":"chat","widget_type":"aichat"})", auth);
  ASSERT_EQ(widget.status, 200) << widget.body;
  auto local = http_request(port, "PUT", "/api/widgets/" + widget.json()["id"].get<std::string>() + "/ai-chat/settings",
                            R"({"mode":"local","model":"tiny:latest"})", auth);
  ASSERT_EQ(local.status, 200) << local.body;
  // The server's pid is also used as its group id below, so the server has to lead a process group
  // of its own.
  pid_t server = release.starts().at(0)["pid"].get<pid_t>();
  pid_t runner = release.last_runner();
  ASSERT_NE(runner, 0);
  auto members = live_members(server);
  // The runner must be seen in the group before the stop; otherwise an empty group afterwards
  // would say nothing about it.
  ASSERT_NE(std::find(members.begin(), members.end(), runner), members.end());

  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait(std::chrono::seconds(30)));
  // Polled, since members of the group may take a moment longer to end than the application.
  EXPECT_TRUE(eventually([&] { return live_members(server).empty(); })) << live_members(server).size();
}

}  // namespace
}  // namespace drelva::test
