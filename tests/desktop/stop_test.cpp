// The real executable stopped (SIGTERM) with work still under way: outside calls that never end
// by themselves, and a handler that outlasts the drain.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_provider.h"
#include "support/loopback.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application with a guest signed in, and clients whose requests wait while it stops.
class StopUnderWay : public ::testing::Test {
 protected:
  RunningApp app;
  unsigned short port = 0;
  std::string token;

  void launch() {
    port = static_cast<unsigned short>(app.launch());
    ASSERT_NE(port, 0) << app.process->stderr_text();
    auto guest = http_request(port, "POST", "/api/auth/guest");
    ASSERT_EQ(guest.status, 200) << guest.body;
    token = guest.json()["token"];
  }
  ojson call(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    auto r = http_request(port, method, path, body.is_null() ? "" : body.dump(), headers());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 && !r.body.empty() ? r.json() : ojson();
  }
  // A widget of `kind` on a new page.
  std::string add_widget(const std::string& kind) {
    const std::string folder = call("POST", "/api/folders", {{"name", "F"}})["id"];
    const std::string page = call("POST", "/api/folders/" + folder + "/pages", {{"name", "P"}})["id"];
    return call("POST", "/api/pages/" + page + "/widgets", {{"name", "W"}, {"widget_type", kind}})["id"];
  }
  // Sends the request on a thread of its own; its status (0: the connection closed unanswered)
  // is in answers() once the client ended.
  void send_aside(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    clients_.emplace_back([this, method, path, body] {
      std::string failure;
      auto r = http_attempt(port, method, path, body.is_null() ? "" : body.dump(), headers(), &failure);
      std::lock_guard lock(mutex_);
      answers_.push_back(r.status);
    });
  }
  std::vector<int> answers() {
    clients_.clear();
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // SIGTERM: how long the process took to end; nullopt (and a failure) unless it ended with 0.
  std::optional<std::chrono::steady_clock::duration> stop_timed() {
    const auto signalled = std::chrono::steady_clock::now();
    app.process->signal(SIGTERM);
    if (!ended_with_0()) return std::nullopt;
    return std::chrono::steady_clock::now() - signalled;
  }
  bool ended_with_0() {
    auto status = app.process->wait(std::chrono::seconds(120));
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    ADD_FAILURE() << (status ? fmt::format("wait status {}", *status) : "still running after 120 s") << "\n"
                  << app.process->stderr_text();
    return false;
  }

 private:
  Headers headers() const {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }
  std::mutex mutex_;
  std::vector<int> answers_;
  std::vector<std::jthread> clients_;
};

// The stop aborts every outside call in flight, not only the sync's: a call that never ends by
// itself would otherwise hold the stop for the whole drain (5 s) and its client would get no
// answer. The bound is well short of the drain, and far above the fraction of a second a stop
// takes.
constexpr auto kWellBeforeTheDrain = 3s;

TEST_F(StopUnderWay, ThreeChatsWaitingOnAProviderThatNeverAnswersEndAtOnce) {
  FakeProvider provider;
  provider.hold();
  app.extra["DRELVA_OPENAI_BASE_URL"] = provider.base_url() + "/v1";
  // Far past the bound: only the abort ends the calls within it.
  app.extra["DRELVA_PROVIDER_TIMEOUT_MS"] = "120000";
  ASSERT_NO_FATAL_FAILURE(launch());
  call("PUT", "/api/users/me/api-keys/openai", {{"api_key", "sk-test"}});
  for (int i = 0; i < 3; ++i) {
    const std::string chat = add_widget("aichat");
    call("PUT", "/api/widgets/" + chat + "/ai-chat/settings", {{"mode", "byok"}, {"provider", "openai"}});
    send_aside("POST", "/api/widgets/" + chat + "/ai-chat/messages", {{"content", fmt::format("question {}", i)}});
  }
  ASSERT_TRUE(provider.wait_for_held(3)) << app.process->stdout_text();
  for (const auto& r : provider.requests()) EXPECT_EQ(r.target, "/v1/chat/completions");

  auto took = stop_timed();
  ASSERT_TRUE(took);
  EXPECT_LT(*took, kWellBeforeTheDrain);
  // Each client was answered (the aborted call's failure), none left to the drain's end.
  for (int status : answers()) EXPECT_NE(status, 0);
}

// The same for a web search (a reply the route waits for) and a speech-model download (a
// background task): the outside service takes the request and never answers.
TEST_F(StopUnderWay, AWebSearchAndASpeechModelDownloadWaitingOnAStalledServerEndAtOnce) {
  SlowServer engine, models;
  app.extra["DRELVA_WEB_SEARCH_URL"] = engine.url("/html/");
  app.extra["DRELVA_SPEECH_MODEL_BASE_URL"] = models.url("/models");
  ASSERT_NO_FATAL_FAILURE(launch());
  call("POST", "/api/dictation/models/base/download");
  send_aside("GET", "/api/search/web?q=stalled");
  ASSERT_TRUE(eventually([&] { return engine.accepted() == 1 && models.accepted() == 1; }, 60s))
      << app.process->stdout_text();

  auto took = stop_timed();
  ASSERT_TRUE(took);
  EXPECT_LT(*took, kWellBeforeTheDrain);
  // The search's client was answered (the aborted call's failure).
  auto answered = answers();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0], 0);
}

// A handler still running when the drain ran out goes on using the process's state: the process
// ends by _Exit without destroying it, with status 0, and what was written stays whole.
TEST_F(StopUnderWay, AHandlerHeldPastTheDrainEndsTheProcessCleanly) {
  const fs::path release = app.home.path() / "release";
  app.extra["DRELVA_TEST_HOLD_AT"] = "text-saving:" + release.string();
  app.extra["RUST_LOG"] = "info,ts_drelva_lib::server=debug";
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string widget = add_widget("text");
  send_aside("PUT", "/api/widgets/" + widget + "/text", {{"content", "late"}});
  ASSERT_TRUE(app.process->wait_for_output("started processing request method=PUT", 60s))
      << app.process->stdout_text();

  app.process->signal(SIGTERM);
  // The drain has given the handler up: let it go on while the process ends.
  ASSERT_TRUE(app.process->wait_for_output("requests unanswered", 60s)) << app.process->stdout_text();
  write_text(release, "");
  ASSERT_TRUE(ended_with_0());
  const std::string err = app.process->stderr_text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_NE(app.process->stdout_text().find("Drelva stopped"), std::string::npos) << app.process->stdout_text();
  app.process.reset();
  SQLite::Database db((app.data() / "data.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace drelva::test
