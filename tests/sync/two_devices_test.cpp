// Two real drelva processes syncing through the fake sync server. Device B starts from a copy of
// device A's workspace after A's first push (the wire has no call that lists remote pages, so a
// shared page reaches another device only with its remote ids). Each change made on one device
// must arrive on the other; once they settle, ticks write nothing to the server.
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/process.h"
#include "sync/sync_fixture.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;

// Status 0 means no answer came back at all. The body is null when the reply was empty, and a
// discarded value when its text was not JSON.
struct Reply {
  long status = 0;
  ojson body;
};

class Device {
 public:
  // Everything the process reads at start, the copied workspace and sync.toml, is laid down before
  // it is launched. The constructor then waits for the port, so a finished Device can take calls
  // at once.
  Device(const fs::path& seed_data, const std::string& cloud_url, const std::string& token) : token_(token) {
    fs::create_directories(data());
    fs::create_directories(config());
    // The iterator gives a folder before its contents, so the target folder is there when a file
    // inside it is copied.
    for (const auto& e : fs::recursive_directory_iterator(seed_data)) {
      auto rel = fs::relative(e.path(), seed_data);
      // A name ending in "-shm" is SQLite's shared-memory index, which it rebuilds from the
      // write-ahead log. The log itself is copied, since it may hold commits the main file lacks.
      if (e.is_directory()) fs::create_directories(data() / rel);
      else if (!e.path().string().ends_with("-shm")) fs::copy_file(e.path(), data() / rel);
    }
    write_text(config() / "sync.toml", "cloud_base_url = \"" + cloud_url + "\"\n");
    // Port 0 lets the system pick a free port, so two devices can run side by side. The 150 ms
    // interval sets how many ticks fit in the settling window of the test, and the trace level
    // feeds its last log check.
    std::map<std::string, std::string> env{
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_.path() / "xdg-data").string()},
        {"XDG_CONFIG_HOME", (home_.path() / "xdg-config").string()},
        {"DRELVA_PORT", "0"},
        {"DRELVA_TOKEN_SECRET", kTestTokenSecret},
        {"API_KEY_ENC_SECRET", kTestApiKeySecret},
        {"DRELVA_SYNC_INTERVAL_MS", "150"},
        {"RUST_LOG", "trace"},
        {"NO_COLOR", "1"},
    };
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{DRELVA_BIN}, env, home_.path());
    std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    // GoogleTest's ASSERT macros return from the function and can't be used in a constructor, so
    // this is an EXPECT. If the line never shows up, port_ stays empty and the calls get no
    // answer.
    EXPECT_TRUE(eventually([&] {
      std::smatch m;
      std::string out = proc_->stdout_text();
      if (!std::regex_search(out, m, listening)) return false;
      port_ = m[1].str();
      return true;
    }));
  }
  // The process is asked to stop and waited for here, before the members go, so it no longer runs
  // when its home folder is destroyed.
  ~Device() {
    proc_->signal(SIGTERM);
    proc_->wait();
  }

  Reply call(const std::string& method, const std::string& path, const std::optional<ojson>& body = std::nullopt) {
    net::Request req(method, "http://127.0.0.1:" + port_ + path);
    req.header("authorization", "Bearer " + token_);
    if (body) req.json(*body);
    auto r = net::send(req);
    // A failed request gives status 0 and doesn't fail the test here, so a polling caller can
    // simply ask again.
    if (!r) return {};
    Reply out{r->status, nullptr};
    // The false turns off exceptions: a body that isn't JSON becomes a discarded value.
    if (!r->body.empty()) out.body = ojson::parse(r->body, nullptr, false);
    return out;
  }
  // Any status but 200 reads as an empty text, which a poll sees as "not arrived yet".
  std::string text_of(const std::string& widget) {
    auto r = call("GET", "/api/widgets/" + widget + "/text");
    return r.status == 200 ? r.body["content"].get<std::string>() : "";
  }
  ojson widgets(const std::string& page) { return call("GET", "/api/pages/" + page + "/widgets").body; }
  std::optional<ojson> widget_named(const std::string& page, const std::string& name) {
    for (const auto& w : widgets(page))
      if (w["name"] == name) return w;
    return std::nullopt;
  }
  // A count, not a yes or no, tells a widget that arrived once from one that arrived twice.
  int count_named(const std::string& page, const std::string& name) {
    int n = 0;
    for (const auto& w : widgets(page)) n += w["name"] == name;
    return n;
  }
  ojson page(const std::string& id) { return call("GET", "/api/pages/" + id).body; }
  std::string log_text() const { return proc_->stdout_text() + proc_->stderr_text(); }

 private:
  // This path and config() must agree with the XDG variables given to the process, or it would not
  // find the copied workspace and sync.toml.
  fs::path data() const { return home_.path() / "xdg-data" / "com.drelva.app"; }
  fs::path config() const { return home_.path() / "xdg-config" / "com.drelva.app"; }
  TempDir home_;
  std::string token_;
  std::string port_;
  std::unique_ptr<ChildProcess> proc_;
};

// The parameter is how many hours the fake server's clock is off.
class TwoDevicesTest : public ::testing::TestWithParam<int> {};

TEST_P(TwoDevicesTest, ChangesArriveOnTheOtherDeviceAndSettle) {
  // Declared first and so destroyed last: the server outlives both devices, which may sync until
  // they are stopped.
  FakeCloudSync cloud;
  cloud.set_clock_offset(std::chrono::hours(GetParam()));
  std::string token, p1, p2, rich, code, doomed, mover;
  fs::path seed;
  // Lives outside the block below because both devices copy from it after the first server is
  // gone.
  TempDir seed_dir;
  {
    // Device A's workspace before its first push: a user with a remembered cloud session and
    // two shared pages, pushed once.
    TestServer srv(cloud_options(cloud.url()));
    token = srv.make_user("ann", "password123");
    auto uid = srv.user_id("ann");
    cloud::save_cloud_session(*srv.state(), 30, uid, cloud.issue_token("ann"));
    auto folder = srv.post_json("/api/folders", ojson{{"name", "Home"}}, token).json()["id"].get<std::string>();
    auto make_page = [&](const char* name) {
      return srv.post_json("/api/folders/" + folder + "/pages", ojson{{"name", name}}, token).json()["id"].get<std::string>();
    };
    p1 = make_page("One");
    p2 = make_page("Two");
    auto make_widget = [&](const std::string& page, const char* kind, const char* name) {
      return srv.post_json("/api/pages/" + page + "/widgets", ojson{{"name", name}, {"widget_type", kind}}, token)
          .json()["id"]
          .get<std::string>();
    };
    code = make_widget(p1, "code", "Code");
    doomed = make_widget(p1, "table", "Doomed");
    mover = make_widget(p1, "diagram", "Mover");
    auto conn = srv.pool().get();
    // There is no WHERE, so every page becomes shared; the check after the tick expects exactly
    // two on the server.
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE pages SET shared = 1"));
    // No call above makes a widget of this name, so it must have come with the page. The result is
    // dereferenced unchecked and needs that row to exist.
    rich = *db::query_one(conn->db(), "SELECT id FROM widgets WHERE page_id = ?1 AND name = 'Rich Text'",
                          [](const db::Row& r) { return r.text("id"); }, p1);
    sync::sync_tick(*srv.state());
    ASSERT_EQ(cloud.pages().size(), 2u);
    // Stopped before the copy, so the files don't change while they are being read.
    srv.stop();
    seed = seed_dir.path() / "data";
    fs::copy(srv.data_dir(), seed, fs::copy_options::recursive);
  }

  Device a(seed, cloud.url(), token);
  Device b(seed, cloud.url(), token);
  auto wait = [](auto pred) { return eventually(pred, std::chrono::seconds(30)); };

  // A text, widget data, a page rename and appearance, each from one device to the other.
  ASSERT_EQ(a.call("PUT", "/api/widgets/" + rich + "/text", ojson{{"content", "written on A"}}).status, 200);
  EXPECT_TRUE(wait([&] { return b.text_of(rich) == "written on A"; }));
  ASSERT_EQ(b.call("PUT", "/api/widgets/" + code + "/data", ojson{{"data", R"({"code":"from B"})"}}).status, 200);
  EXPECT_TRUE(wait([&] {
    auto w = a.widget_named(p1, "Code");
    // The data is compared as a JSON string, not as an object, so its text has to arrive
    // unchanged.
    return w && (*w)["data"] == R"({"code":"from B"})";
  }));
  ASSERT_EQ(a.call("PUT", "/api/pages/" + p1, ojson{{"name", "One renamed"}}).status, 200);
  ASSERT_EQ(a.call("PUT", "/api/pages/" + p1 + "/appearance", ojson{{"color", "#123456"}, {"icon", "leaf"}}).status, 200);
  EXPECT_TRUE(wait([&] {
    auto p = b.page(p1);
    // The name and the appearance were sent in two calls and may arrive in different ticks, so the
    // wait ends when one reply shows all three values.
    return p["name"] == "One renamed" && p["color"] == "#123456" && p["icon"] == "leaf";
  }));

  // A new widget on B, a deleted one on A, a widget moved between the shared pages on A.
  ASSERT_EQ(b.call("POST", "/api/pages/" + p1 + "/widgets", ojson{{"name", "Fresh"}, {"widget_type", "code"}}).status, 200);
  EXPECT_TRUE(wait([&] { return a.count_named(p1, "Fresh") == 1; }));
  ASSERT_EQ(a.call("DELETE", "/api/widgets/" + doomed).status, 200);
  EXPECT_TRUE(wait([&] { return b.count_named(p1, "Doomed") == 0; }));
  ASSERT_EQ(a.call("PATCH", "/api/widgets/" + mover + "/move", ojson{{"page_id", p2}}).status, 200);
  // Both halves must hold in the same pass, so a move seen halfway, on both pages or on neither,
  // keeps the wait going.
  EXPECT_TRUE(wait([&] { return b.count_named(p2, "Mover") == 1 && b.count_named(p1, "Mover") == 0; }));

  // Settled: nothing comes back, both hold the same widgets, and ticks write nothing.
  EXPECT_TRUE(wait([&] {
    // At 150 ms a tick, 800 ms leaves room for about five. One write in that window makes the pass
    // false, and the next pass starts from a new mark.
    std::size_t mark = cloud.request_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return cloud.writes_since(mark).empty();
  }));
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(d->count_named(p1, "Doomed"), 0);
    EXPECT_EQ(d->count_named(p1, "Fresh"), 1);
    EXPECT_EQ(d->count_named(p2, "Mover"), 1);
    EXPECT_EQ(d->count_named(p1, "Mover"), 0);
    EXPECT_EQ(d->text_of(rich), "written on A");
  }
  // Catches a stray widget under a name the checks above don't ask for.
  EXPECT_EQ(a.widgets(p1).size(), b.widgets(p1).size());
  // No cloud token in any log line, trace level included.
  for (Device* d : {&a, &b}) {
    // Proves the log does hold cloud requests, without which finding no token in it would mean
    // nothing.
    EXPECT_NE(d->log_text().find("cloud GET /pages/"), std::string::npos);
    EXPECT_EQ(d->log_text().find("cloud-token-"), std::string::npos);
  }
}

// GoogleTest allows no minus sign in a test name, so -1 can't name itself and each offset gets a
// word.
INSTANTIATE_TEST_SUITE_P(ServerClock, TwoDevicesTest, ::testing::Values(0, 1, -1),
                         [](const auto& info) { return info.param == 0 ? std::string("InStep")
                                                       : info.param > 0 ? std::string("HourAhead")
                                                                        : std::string("HourBehind"); });

}  // namespace
}  // namespace drelva::test
