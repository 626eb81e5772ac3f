// The real executable stopped (SIGTERM), or switched to another workspace, while its sync loop
// waits on a cloud server that stalls or trickles every call: the call in flight is aborted, no
// new one starts, the stop or the switch ends long before the cloud time-out and the page
// records no failure.
#include <chrono>
#include <csignal>
#include <string>

#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/running_app.h"
#include "sync/sync_fixture.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;

// What the loop's first tick waits on: the push of a page never synced, or the pull of one the
// cloud server already holds.
enum class Stalled { Push, Pull };

// A user "ann" with a remembered cloud session and one shared page in the application's default
// workspace, the cloud server at `cloud`, and a time-out far past any bound below: a call ends
// within one only by the abort. Answers the page's id.
std::string prepare(RunningApp& app, const std::string& cloud, Stalled stalled) {
  std::string page;
  {
    TestServer srv(cloud_options(cloud));
    auto token = srv.make_user("ann", "password123");
    cloud::save_cloud_session(*srv.state(), 30, srv.user_id("ann"), "cloud-token");
    auto folder = srv.post_json("/api/folders", ojson{{"name", "Home"}}, token).json()["id"].get<std::string>();
    page = srv.post_json("/api/folders/" + folder + "/pages", ojson{{"name", "Plan"}}, token)
               .json()["id"]
               .get<std::string>();
    auto conn = srv.pool().get();
    EXPECT_TRUE(db::exec(conn->db(), "UPDATE pages SET shared = 1"));
    if (stalled == Stalled::Pull) {
      EXPECT_TRUE(db::exec(conn->db(), "UPDATE pages SET remote_page_id = 'remote-plan', remote_folder_id = 'remote-home'"));
    }
    srv.stop();
    fs::create_directories(app.data().parent_path());
    fs::copy(srv.data_dir(), app.data(), fs::copy_options::recursive);
  }
  const fs::path config = app.home.path() / "xdg-config" / "com.drelva.app";
  fs::create_directories(config);
  write_text(config / "sync.toml", "cloud_base_url = \"" + cloud + "\"\n");
  app.extra["DRELVA_CLOUD_TIMEOUT_MS"] = "60000";
  app.extra["RUST_LOG"] = "info";
  // The secrets the session was stored with.
  app.extra["DRELVA_TOKEN_SECRET"] = kTestTokenSecret;
  app.extra["API_KEY_ENC_SECRET"] = kTestApiKeySecret;
  return page;
}

std::optional<std::string> stored_sync_error(const RunningApp& app, const std::string& page) {
  SQLite::Database db((app.data() / "data.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement error(db, "SELECT sync_error FROM pages WHERE id = ?");
  error.bind(1, page);
  if (!error.executeStep()) return "(no such page)";
  if (error.getColumn(0).isNull()) return std::nullopt;
  return error.getColumn(0).getString();
}

// Ends the application by SIGTERM; how long that took, or nullopt when it did not end with 0.
std::optional<std::chrono::steady_clock::duration> stop_timed(RunningApp& app) {
  const auto signalled = std::chrono::steady_clock::now();
  app.process->signal(SIGTERM);
  auto status = app.process->wait(std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(status) << "still running after 120 s";
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << app.process->stderr_text();
    return std::nullopt;
  }
  return took;
}

class SyncStop : public ::testing::TestWithParam<SlowServer::Mode> {};

TEST_P(SyncStop, SigtermAbortsTheCallInFlightAndEndsLongBeforeTheCloudTimeout) {
  SlowServer cloud(GetParam());
  RunningApp app;
  const std::string page = prepare(app, cloud.url(), Stalled::Push);
  ASSERT_NE(app.launch(), 0) << app.process->stderr_text();
  // The loop's first tick is under way: its call waits on the server.
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > 0; }, std::chrono::seconds(60)))
      << app.process->stdout_text();
  const int calls = cloud.accepted();

  auto took = stop_timed(app);
  ASSERT_TRUE(took);
  // Generous against the 5 s a stop takes, and well short of one cloud time-out.
  EXPECT_LT(*took, std::chrono::seconds(40));
  EXPECT_EQ(cloud.accepted(), calls) << "a sync call started after the stop began";
  EXPECT_NE(app.process->stdout_text().find("Drelva stopped"), std::string::npos) << app.process->stdout_text();
  app.process.reset();

  // Stopping is no failure of the page's sync.
  EXPECT_EQ(stored_sync_error(app, page), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cloud, SyncStop, ::testing::Values(SlowServer::Mode::Stall, SlowServer::Mode::Trickle),
                         [](const auto& info) { return info.param == SlowServer::Mode::Stall ? "Stall" : "Trickle"; });

// A pull aborted by the stop is no failure of the page's: after a restart the page shows none,
// and no failed pull was logged.
TEST(SyncStopped, APullAbortedByTheStopLeavesThePageWithoutASyncError) {
  SlowServer cloud;
  RunningApp app;
  const std::string page = prepare(app, cloud.url(), Stalled::Pull);
  ASSERT_NE(app.launch(), 0) << app.process->stderr_text();
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > 0; }, std::chrono::seconds(60)))
      << app.process->stdout_text();
  ASSERT_TRUE(stop_timed(app));
  const std::string log = app.process->stdout_text();
  EXPECT_EQ(log.find("sync pull failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Drelva stopped"), std::string::npos) << log;

  // The page as the restarted application shows it (its own pull waits on the server again).
  const int calls = cloud.accepted();
  const auto port = static_cast<unsigned short>(app.launch());
  ASSERT_NE(port, 0) << app.process->stderr_text();
  auto login = http_request(port, "POST", "/api/auth/login", ojson{{"username", "ann"}, {"password", "password123"}}.dump(),
                            {{"Content-Type", "application/json"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.json()["token"];
  auto shown = http_request(port, "GET", "/api/pages/" + page, "", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_TRUE(shown.json()["sync_error"].is_null()) << shown.body;
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > calls; }, std::chrono::seconds(60)));
  ASSERT_TRUE(stop_timed(app));
  app.process.reset();
  EXPECT_EQ(stored_sync_error(app, page), std::nullopt);
}

// A workspace switch stops and joins the sync loop without the stop's abort of every outside
// call: the loop's own call in flight ends with it, so the switch answers at once instead of
// after the cloud time-out.
TEST(SyncStopped, ASwitchOfWorkspaceEndsTheSyncCallInFlight) {
  SlowServer cloud;
  RunningApp app;
  prepare(app, cloud.url(), Stalled::Push);
  ASSERT_NE(app.launch(), 0) << app.process->stderr_text();
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > 0; }, std::chrono::seconds(60)))
      << app.process->stdout_text();
  // Well short of the 60 s cloud time-out, however busy the machine.
  constexpr auto kBound = std::chrono::seconds(20);
  auto timed = [&](std::vector<std::string> words) {
    const auto began = std::chrono::steady_clock::now();
    auto outcome = app.invoke(std::move(words));
    return std::pair{outcome, std::chrono::steady_clock::now() - began};
  };

  // Making a workspace opens it: the default's loop ends.
  auto [made, making] = timed({"create_workspace", R"({"name":"Other"})"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_LT(making, kBound);
  const std::string other = ojson::parse(made.out)["active"];
  // The default's loop runs again and waits on the server.
  const int calls = cloud.accepted();
  ASSERT_EQ(app.invoke({"switch_workspace", R"({"id":"default"})"}).status, 0);
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > calls; }, std::chrono::seconds(60)))
      << app.process->stdout_text();

  auto [switched, switching] = timed({"switch_workspace", fmt::format(R"({{"id":"{}"}})", other)});
  EXPECT_EQ(switched.status, 0) << switched.err;
  EXPECT_LT(switching, kBound);
  auto listed = app.invoke({"list_workspaces"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(ojson::parse(listed.out)["active"], other);
  ASSERT_TRUE(stop_timed(app));
}

}  // namespace
}  // namespace drelva::test
