// The real executable stopped (SIGTERM) while its sync loop waits on a cloud server that stalls
// or trickles every call: the call in flight is aborted, no new one starts, the process ends
// long before the cloud time-out and the page records no failure.
#include <atomic>
#include <chrono>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A cloud server that takes every connection and never answers in full: it says nothing
// (Stall), or sends a head promising a long body and then one byte every 200 ms (Trickle), so
// neither an idle limit nor anything but the whole call's time-out ends the call.
class SlowCloud {
 public:
  enum class Mode { Stall, Trickle };
  explicit SlowCloud(Mode mode) : mode_(mode), wake_(::eventfd(0, EFD_CLOEXEC)) {
    listen_ = test::listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowCloud() {
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(listen_);
    ::close(wake_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int accepted() const { return accepted_.load(); }

 private:
  // Waits up to `ms` (-1: for ever) for the end of the test; true once it came.
  bool ended(int ms) const {
    pollfd p{wake_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    if (mode_ == Mode::Trickle &&
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")) {
      while (!ended(200) && write_all(fd, " ")) {
      }
    } else {
      (void)ended(-1);
    }
    ::close(fd);
  }

  Mode mode_;
  int wake_;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

class SyncStop : public ::testing::TestWithParam<SlowCloud::Mode> {};

TEST_P(SyncStop, SigtermAbortsTheCallInFlightAndEndsLongBeforeTheCloudTimeout) {
  SlowCloud cloud(GetParam());
  RunningApp app;
  std::string page;
  {
    // A user with a remembered cloud session and one shared page the loop will push.
    TestServer srv(cloud_options(cloud.url()));
    auto token = srv.make_user("ann", "password123");
    cloud::save_cloud_session(*srv.state(), 30, srv.user_id("ann"), "cloud-token");
    auto folder = srv.post_json("/api/folders", ojson{{"name", "Home"}}, token).json()["id"].get<std::string>();
    page = srv.post_json("/api/folders/" + folder + "/pages", ojson{{"name", "Plan"}}, token)
               .json()["id"]
               .get<std::string>();
    auto conn = srv.pool().get();
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE pages SET shared = 1"));
    srv.stop();
    fs::create_directories(app.data().parent_path());
    fs::copy(srv.data_dir(), app.data(), fs::copy_options::recursive);
  }
  const fs::path config = app.home.path() / "xdg-config" / "com.drelva.app";
  fs::create_directories(config);
  write_text(config / "sync.toml", "cloud_base_url = \"" + cloud.url() + "\"\n");
  // A time-out far past the bound below: ending within it can only be the abort.
  app.extra["DRELVA_CLOUD_TIMEOUT_MS"] = "60000";
  app.extra["RUST_LOG"] = "info";
  // The secrets the session was stored with.
  app.extra["DRELVA_TOKEN_SECRET"] = kTestTokenSecret;
  app.extra["API_KEY_ENC_SECRET"] = kTestApiKeySecret;
  ASSERT_NE(app.launch(), 0) << app.process->stderr_text();
  // The loop's first tick is under way: its call waits on the server.
  ASSERT_TRUE(eventually([&] { return cloud.accepted() > 0; }, std::chrono::seconds(60)))
      << app.process->stdout_text();
  const int calls = cloud.accepted();

  const auto signalled = std::chrono::steady_clock::now();
  app.process->signal(SIGTERM);
  auto status = app.process->wait(std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "still running after 120 s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.process->stderr_text();
  // Generous against the 5 s a stop takes, and well short of one cloud time-out.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(cloud.accepted(), calls) << "a sync call started after the stop began";
  EXPECT_NE(app.process->stdout_text().find("Drelva stopped"), std::string::npos) << app.process->stdout_text();
  app.process.reset();

  // Stopping is no failure of the page's sync.
  SQLite::Database db((app.data() / "data.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement error(db, "SELECT sync_error FROM pages WHERE id = ?");
  error.bind(1, page);
  ASSERT_TRUE(error.executeStep());
  EXPECT_TRUE(error.getColumn(0).isNull()) << error.getColumn(0).getString();
}

INSTANTIATE_TEST_SUITE_P(Cloud, SyncStop, ::testing::Values(SlowCloud::Mode::Stall, SlowCloud::Mode::Trickle),
                         [](const auto& info) { return info.param == SlowCloud::Mode::Stall ? "Stall" : "Trickle"; });

}  // namespace
}  // namespace drelva::test
