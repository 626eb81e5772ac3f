// The backend task and workspace activation through the running server.
#include "desktop/activation.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "desktop/instance_lock.h"
#include "platform/command_channel.h"
#include "routes/mod.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/fs.h"
#include "util/ids.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using http::Access;
using http::Ctx;
using http::Response;

// The timestamp is fixed so entries differ only in what the caller passes; giving a third argument
// marks the entry as a demo, which is what the read-only test below relies on.
WorkspaceEntry entry(std::string id, std::string name, std::optional<std::string> demo = std::nullopt) {
  return WorkspaceEntry{std::move(id), std::move(name), "2025-01-01T00:00:00+00:00", std::move(demo)};
}

// Extras go after the entries default_registry already has. `active` isn't checked against the
// list, so the caller has to pass an id that is in it.
Registry registry_with(std::vector<WorkspaceEntry> extra, std::string active) {
  Registry r = default_registry();
  for (auto& e : extra) r.workspaces.push_back(std::move(e));
  r.active = std::move(active);
  return r;
}

// Reads the file, not the backend's memory, so it shows what was really saved. Failures come back
// in parentheses, which no workspace id matches, so the comparing check fails and prints the
// cause.
std::string active_in_file(const fs::path& data_dir) {
  auto text = read_file(data_dir / "workspaces.json");
  if (!text) return "(unreadable)";
  auto reg = registry_from_json_text(*text);
  return reg ? reg->active : "(invalid)";
}

// Probe routes: where a request landed, and one that waits until released.
struct Probe {
  // Guards both flags. The handler sets `entered` and the test sets `released`, and each side
  // waits on the same condition variable for the other's flag.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = std::make_shared<Probe>();
    // The handlers capture this shared pointer instead of the fixture, so a request still waiting
    // keeps the probe alive after the test object has gone.
    auto p = probe;
    routes::set_extra_routes([p](http::Router& r, const std::shared_ptr<const AppState>&) {
      r.add("GET", "/api/test/where", Access::Public,
            [](Ctx& ctx) { return Response::text(200, ctx.st().workspace_id); });
      r.add("GET", "/api/test/slow", Access::Public, [p](Ctx& ctx) {
        std::unique_lock lock(p->mu);
        p->entered = true;
        p->cv.notify_all();
        // Waiting gives up the mutex, which lets the test take it to set `released`. The 20 second
        // limit ends the request even if a failed test doesn't get that far.
        p->cv.wait_for(lock, std::chrono::seconds(20), [&] { return p->released; });
        // Read after the wait, so the answer names the workspace this request holds once the
        // switch has happened.
        return Response::text(200, ctx.st().workspace_id);
      });
    });
  }
  // The hook outlives a single test, so it is emptied here to keep the probe routes out of servers
  // built later.
  void TearDown() override { routes::set_extra_routes({}); }
  std::shared_ptr<Probe> probe;
};

TEST_F(Activation, UnopenableActiveWorkspaceFallsBackToDefault) {
  std::string broken = new_uuid();
  TestServerOptions o;
  o.registry = registry_with({entry(broken, "Broken")}, broken);
  // Starting is put off so the broken database path can be in place before the workspace is first
  // opened.
  o.start = false;
  TestServer srv(o);
  // A folder where the database file should be: the open fails.
  fs::create_directories(srv.data_dir() / "workspaces" / broken / "data.db");
  srv.start();
  ASSERT_FALSE(srv.failure());
  EXPECT_EQ(srv.get("/api/test/where").body, "default");
  // The fallback is also written back to the registry file, so the next start doesn't try the
  // broken workspace again.
  EXPECT_EQ(active_in_file(srv.data_dir()), "default");
}

TEST_F(Activation, TaskStopsWhenDefaultCannotOpenOrPortIsTaken) {
  {
    TestServerOptions o;
    o.start = false;
    TestServer srv(o);
    write_text(srv.data_dir() / "data.db", std::string(4096, 'x'));
    auto r = serve_backend(srv.backend(), {}, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to open the default workspace: ")) << r.error().message();
    EXPECT_EQ(srv.backend().bound_port.load(), 0);
  }
  {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port, and the acceptor holds it until the block ends, so
    // the bind below is certain to collide.
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    TestServerOptions o;
    o.start = false;
    TestServer srv(o);
    auto r = serve_backend(srv.backend(), {}, taken.local_endpoint().port());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to bind backend port: ")) << r.error().message();
    // The workspace was opened; the desktop side still has it.
    EXPECT_TRUE(current_workspace_state(srv.backend()));
  }
}

TEST_F(Activation, ReactivatingTheActiveWorkspaceRebuildsWithoutWritingTheRegistry) {
  TestServer srv;
  auto before_state = srv.state();
  auto file = srv.data_dir() / "workspaces.json";
  auto before_text = read_file(file);
  auto before_time = fs::last_write_time(file);
  ASSERT_TRUE(activate_workspace(srv.backend(), "default"));
  // The id stays the same, so the rebuild shows in the state being a different object; the old one
  // is kept as `previous_state`.
  EXPECT_NE(srv.state(), before_state);
  {
    std::shared_lock lock(srv.backend().state_mutex);
    EXPECT_EQ(srv.backend().previous_state, before_state);
  }
  EXPECT_EQ(read_file(file), before_text);
  // Rewriting identical text would pass the check above; the modification time shows whether the
  // file was touched at all.
  EXPECT_EQ(fs::last_write_time(file), before_time);
  EXPECT_EQ(srv.get("/api/test/where").body, "default");
  std::lock_guard lock(srv.backend().sync_task_mutex);
  EXPECT_TRUE(srv.backend().sync_task.has_value());
}

TEST_F(Activation, UnknownIdFailsAndLeavesTheCurrentWorkspaceServing) {
  TestServer srv;
  auto before = srv.state();
  auto r = activate_workspace(srv.backend(), new_uuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "That workspace no longer exists.");
  EXPECT_EQ(srv.state(), before);
  EXPECT_EQ(srv.get("/api/test/where").status, 200);
  EXPECT_EQ(active_in_file(srv.data_dir()), "default");
}

TEST_F(Activation, RequestInFlightFinishesOnTheWorkspaceItStartedIn) {
  std::string other = new_uuid();
  TestServerOptions o;
  o.registry = registry_with({entry(other, "Other")}, "default");
  TestServer srv(o);
  unsigned short port = srv.port();

  // The request blocks until released, so it needs its own thread. The future is declared after
  // the server and its destructor waits for the request, so an early failure still finishes the
  // request before the server goes.
  auto slow = std::async(std::launch::async, [&] { return srv.get("/api/test/slow").body; });
  {
    // Without this wait the switch could win the race, and the slow request would then start in
    // the other workspace and prove nothing.
    std::unique_lock lock(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe->entered; }));
  }
  ASSERT_TRUE(activate_workspace(srv.backend(), other));
  EXPECT_EQ(srv.backend().bound_port.load(), port);  // no rebind
  // The slow request is still blocked here, so activation neither waits for running requests nor
  // holds up new ones.
  EXPECT_EQ(srv.get("/api/test/where").body, other);
  {
    std::lock_guard lock(probe->mu);
    probe->released = true;
  }
  probe->cv.notify_all();
  EXPECT_EQ(slow.get(), "default");
  EXPECT_EQ(active_in_file(srv.data_dir()), other);
  EXPECT_EQ(srv.state()->workspace_id, other);
  EXPECT_TRUE(fs::exists(srv.data_dir() / "workspaces" / other / "data.db"));
}

TEST_F(Activation, DemoWorkspaceGetsTheWriteGuard) {
  std::string demo = new_uuid();
  TestServerOptions o;
  o.registry = registry_with({entry(demo, "Demo", "demo-1")}, demo);
  TestServer srv(o);
  ASSERT_EQ(srv.state()->workspace_id, demo);
  EXPECT_TRUE(srv.state()->demo);
  // The page doesn't exist and no token is sent, yet the answer is the demo refusal, so the guard
  // comes before both of those checks.
  auto refused = srv.post_json("/api/pages/abc/duplicate", ojson::object());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"],
            "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).");
  // Reads and signing in pass the guard. They may still fail for other reasons, so the test rules
  // out just the 403.
  EXPECT_NE(srv.get("/api/pages/abc").status, 403);
  EXPECT_NE(srv.post_json("/api/auth/login", ojson::object()).status, 403);
  EXPECT_EQ(srv.get("/api/test/where").body, demo);

  // Leaving the demo drops the guard.
  ASSERT_TRUE(activate_workspace(srv.backend(), "default"));
  EXPECT_NE(srv.post_json("/api/pages/abc/duplicate", ojson::object()).status, 403);
}

// The stop takes the folder's in-use mark away as it closes the command channel: an invoke
// while the stop is held in its drain hears that Drelva isn't running, not that a running one
// lost its channel.
TEST_F(Activation, AnInvokeWhileTheStopDrainsHearsThatDrelvaIsntRunning) {
  TestServerOptions o;
  o.start = false;
  TestServer srv(o);
  // Where invoke looks for the data folder, the server's.
  TempDir home;
  const fs::path data = home.path() / "xdg-data" / "com.drelva.app";
  fs::create_directories(data.parent_path());
  fs::create_directory_symlink(srv.data_dir(), data);
  const auto env = app_environment(home.path());
  Backend& backend = srv.backend();
  // Every command answers the same text, so what invoke prints depends on the channel alone and
  // not on a real command.
  backend.run_command = [](const std::string&, const json&, platform::TextOutput*) -> std::expected<ojson, std::string> {
    return ojson("ran");
  };
  auto lock = InstanceLock::take(srv.data_dir());
  ASSERT_TRUE(lock) << lock.error();
  // The test takes the in-use mark itself and hands it to the backend, so that the stop has one to
  // take away.
  backend.instance_lock = std::move(*lock);

  std::mutex mutex;
  std::condition_variable changed;
  bool draining = false, released = false;
  ServeHooks hooks;
  // Runs inside the stop and holds it there until `release` is called, or for 60 seconds at most.
  // Waiting frees the mutex, so the test can see `draining` and set `released`.
  hooks.on_drain = [&] {
    std::unique_lock held(mutex);
    draining = true;
    changed.notify_all();
    changed.wait_for(held, std::chrono::seconds(60), [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard held(mutex);
    released = true;
    changed.notify_all();
  };
  // Released however the test ends, before the task is joined.
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  };
  std::jthread task([&](std::stop_token st) { (void)serve_backend(backend, st, 0, hooks); });
  // Declared after `task`, so it is destroyed first. In the other order a failed assertion would
  // leave the join waiting out the hook's 60 seconds.
  Release released_at_end{release};
  // The port turns nonzero once the server is bound; invoking earlier could find no channel yet.
  ASSERT_TRUE(eventually([&] { return backend.bound_port.load() != 0; }));
  auto served = run_invoke({"list_workspaces"}, env, home.path());
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "\"ran\"\n");

  task.request_stop();
  {
    std::unique_lock held(mutex);
    ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(60), [&] { return draining; }));
  }
  // The channel is closed once its socket is gone.
  ASSERT_TRUE(eventually([&] { return !fs::exists(platform::command_socket_path(srv.data_dir())); }));
  auto during = run_invoke({"list_workspaces"}, env, home.path());
  EXPECT_EQ(during.status, 2);
  // The message names the path invoke looked up, which is the link under the temporary home and
  // not the server's own folder.
  EXPECT_EQ(during.err, "Drelva isn't running for " + data.string() + " - start it first.\n");
}

}  // namespace
}  // namespace drelva::test
