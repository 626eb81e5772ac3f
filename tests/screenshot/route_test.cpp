// POST /api/widgets/:id/screenshot through the real server, against fixture pages on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "screenshot/fixture_pages.h"
#include "routes/screenshot.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/widget_fixture.h"
#include "util/base64.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUrlMessage = "set a valid http:// or https:// URL before capturing a screenshot";

// Fixture for the route tests: a page with widgets from WidgetFixture, a stub serving the fixture
// pages, and a folder for browser profiles. The limits are set through a free function and not on
// the fixture, so SetUp installs test values and TearDown puts the defaults back for whatever runs
// next.
class ScreenshotRoute : public WidgetFixture {
 protected:
  StubServer pages{fixture_pages()};
  // The fresh UUID makes this path unique, so looking for processes that mention it, or for
  // leftovers in it, finds only what this test started.
  fs::path profiles = fs::temp_directory_path() / ("drelva-profiles-" + new_uuid());
  std::string page;

  void SetUp() override {
    WidgetFixture::SetUp();
    page = add_page();
    fs::create_directories(profiles);
    routes::ScreenshotLimits limits;
    // Longer than the 120s that capture_while_editing waits for the page request, so on a slow
    // machine the route does not give up first.
    limits.route_limit = 180s;
    limits.capture = generous_options(profiles);
    routes::set_screenshot_limits(limits);
  }

  void TearDown() override {
    // A capture the route gave up on may still be running; let it end before the folder goes.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(profiles.string()).empty(); }, 60s));
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown, so the limits below are still reset.
    std::error_code ec;
    fs::remove_all(profiles, ec);
    routes::set_screenshot_limits({});
  }

  // Writes the data column with SQL, not through the data route, so a test can also store text
  // that is not JSON. With nullopt the widget keeps the data add_widget gave it.
  std::string widget_with_data(const std::string& kind, const std::optional<std::string>& data) {
    auto id = add_widget(page, kind);
    if (data) sql("UPDATE widgets SET data = $1 WHERE id = $2", *data, id);
    return id;
  }

  TestResponse capture(const std::string& id, const std::string& token) {
    return srv.request("POST", "/api/widgets/" + id + "/screenshot", "", {{"authorization", "Bearer " + token}});
  }

  // Reads the whole widget as the owner, whichever token the test captures with. Comparing two
  // such results also covers updated_at, so a write that left the data the same but stamped the
  // row would show.
  ojson stored(const std::string& id) {
    auto r = srv.get("/api/widgets/" + id, owner);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // Starts a capture of the slow page and, while the browser waits for it, runs `edit`.
  TestResponse capture_while_editing(const std::string& id, const std::string& token,
                                     const std::function<void()>& edit) {
    TestResponse r;
    // capture() blocks until the reply arrives, so it needs its own thread. That thread writes r,
    // which is read only after join().
    std::thread request([&] { r = capture(id, token); });
    // Once the browser has asked for /slow, the route has already taken the address from the
    // widget, so the edit falls between that read and the write of the result. This is an EXPECT
    // because the code must reach join(): destroying a joinable std::thread terminates the
    // process.
    EXPECT_TRUE(eventually([&] { return requested(pages, "/slow"); }, 120s));
    edit();
    request.join();
    return r;
  }

  void expect_error(const TestResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.json().value("error", ""), message) << r.body;
  }
};

TEST_F(ScreenshotRoute, UnusableAddressIsRefusedBeforeAnyBrowserStarts) {
  // One message answers all of these: no data, no url, a url that is not a string, another scheme,
  // a top level that is not an object, and text that does not parse. The upper-case scheme and the
  // leading space show that the address is judged exactly as stored, without trimming or case
  // folding.
  const std::optional<std::string> cases[] = {
      std::nullopt,
      R"({"title":"no url"})",
      R"({"url":42})",
      R"({"url":"ftp://example.org/"})",
      R"({"url":"HTTPS://example.org/"})",
      R"({"url":" https://example.org/"})",
      R"(["https://example.org/"])",
      "not json {",
  };
  for (const auto& data : cases) {
    auto id = widget_with_data("website", data);
    auto before = stored(id);
    expect_error(capture(id, writer), 400, kUrlMessage);
    EXPECT_EQ(stored(id), before) << data.value_or("null");
  }
  // Captures are given this folder for their profiles, so finding it empty shows that none got as
  // far as a browser.
  EXPECT_TRUE(folder_empty(profiles));
}

TEST_F(ScreenshotRoute, AccessIsCheckedBeforeTheAddress) {
  // This address alone would give 400. Getting 403 below therefore proves that access is decided
  // first.
  auto id = widget_with_data("website", R"({"url":"ftp://nowhere/"})");
  expect_error(capture(id, reader), 403, "insufficient access to this page");
  expect_error(capture(id, stranger), 403, "no access to this page");
  expect_error(capture(new_uuid(), owner), 404, "widget not found");
}


TEST_F(ScreenshotRoute, NoBrowserFoundIsReportedAndChangesNothing) {
  auto empty = profiles / "empty-bin";
  fs::create_directories(empty);
  // CHROME names a file that does not exist and PATH holds only an empty folder, so the lookup
  // fails even on a machine with a browser. That is why this test has no SKIP_WITHOUT_BROWSER.
  ScopedEnv chrome("CHROME", (empty / "no-such-browser").string());
  ScopedEnv path("PATH", empty.string());
  // The second as a cloud server may have stored it: a repeated member, the last one holding.
  const std::string url = pages.url("/plain");
  for (const std::string& data : {R"({"url":")" + url + R"("})", R"({"url":"ftp://old/","url":")" + url + R"("})"}) {
    auto id = widget_with_data("website", data);
    auto before = stored(id);
    expect_error(capture(id, writer), 500, "Could not auto detect a chrome executable");
    EXPECT_EQ(stored(id), before) << data;
  }
  EXPECT_TRUE(pages.requests().empty());
}

TEST_F(ScreenshotRoute, PlainPageIsStoredAsPngDataUrl) {
  SKIP_WITHOUT_BROWSER();
  std::string url = pages.url("/plain");
  // The old screenshot sits between url and zoom, so the key order checked below tells replacing
  // in place from removing and appending.
  auto id = widget_with_data("website", R"({"title":"Docs","url":")" + url +
                                            R"(","screenshot":"data:image/png;base64,old","zoom":2})");
  auto r = capture(id, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  auto w = r.json();
  ASSERT_TRUE(w["data"].is_string());
  auto data = ojson::parse(w["data"].get<std::string>());
  // Other members stay, in place; the screenshot replaces the old one and the time is appended.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "url", "screenshot", "zoom", "screenshotCapturedAt"}));
  EXPECT_EQ(data["title"], "Docs");
  EXPECT_EQ(data["url"], url);
  EXPECT_EQ(data["zoom"], 2);
  std::string shot = data["screenshot"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(shot.starts_with(prefix));
  // Skips the 22 characters of the prefix, whose presence was asserted just above, and decodes the
  // rest.
  auto png = base64_decode(std::string_view(shot).substr(prefix.size()));
  ASSERT_TRUE(png.has_value()) << png.error();
  auto size = png_size(*png);
  ASSERT_TRUE(size.has_value());
  // The size is read from the picture itself, so this checks what the browser rendered: 1280 by
  // 800 pixels.
  EXPECT_EQ(size->first, 1280u);
  EXPECT_EQ(size->second, 800u);
  // The capture time and the row's updated_at must be the same string, so one timestamp has to
  // serve both.
  EXPECT_EQ(data["screenshotCapturedAt"], w["updated_at"]);
  EXPECT_TRUE(std::string(w["updated_at"]).ends_with("+00:00"));
  // The reply is what was stored.
  EXPECT_EQ(stored(id), w);
  // The reply may come before the browser's profile is cleared away, hence the wait.
  EXPECT_TRUE(eventually([&] { return folder_empty(profiles); }, 10s));
}

TEST_F(ScreenshotRoute, EditsMadeDuringTheCaptureAreKeptAndTheKindIsNotExamined) {
  SKIP_WITHOUT_BROWSER();
  std::string url = pages.url("/slow");
  // A widget of kind "code" with a url is captured just like a "website" one.
  auto id = widget_with_data("code", R"({"url":")" + url + R"(","code":"v1"})");
  auto r = capture_while_editing(id, writer, [&] {
    // Replaces the whole data but keeps the url, so the capture still applies. The result must be
    // merged into this newer data: v2 and lang would be lost if the route wrote back what it read
    // at the start.
    auto put = srv.put_json("/api/widgets/" + id + "/data",
                            {{"data", R"({"url":")" + url + R"(","code":"v2","lang":"js"})"}}, owner);
    EXPECT_EQ(put.status, 200) << put.body;
  });
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = ojson::parse(stored(id)["data"].get<std::string>());
  EXPECT_EQ(data["code"], "v2");
  EXPECT_EQ(data["lang"], "js");
  EXPECT_TRUE(data["screenshot"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(r.json()["data"], stored(id)["data"]);
}

TEST_F(ScreenshotRoute, AddressChangedDuringTheCaptureIsNotGivenTheOldPicture) {
  SKIP_WITHOUT_BROWSER();
  auto id = widget_with_data("website", R"({"url":")" + pages.url("/slow") + R"("})");
  std::string edited = R"({"url":"https://example.org/other"})";
  auto r = capture_while_editing(id, writer, [&] {
    EXPECT_EQ(srv.put_json("/api/widgets/" + id + "/data", {{"data", edited}}, owner).status, 200);
  });
  expect_error(r, 409, "the widget's URL changed while the screenshot was captured");
  // Compared as a string, so the edit must survive character for character, with no screenshot
  // added.
  EXPECT_EQ(stored(id)["data"], edited);
}

TEST_F(ScreenshotRoute, FailuresKeepTheEarlierScreenshot) {
  SKIP_WITHOUT_BROWSER();
  struct Case {
    std::string url;
    // Set for each case: 1500ms makes the stalled page time out quickly, while 90s leaves the
    // refused connection time to be reported as such.
    std::chrono::milliseconds navigation_limit;
    std::string message;
  } cases[] = {
      {pages.url("/stalled"), 1500ms, "navigation timed out"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", 90s,
       "navigation failed: net::ERR_CONNECTION_REFUSED"},
  };
  for (const auto& c : cases) {
    // Starts from the limits now in force and changes one field, so the profile folder and the
    // other options from SetUp stay.
    auto limits = routes::screenshot_limits();
    limits.capture.navigation_limit = c.navigation_limit;
    routes::set_screenshot_limits(limits);
    auto id = widget_with_data("website", R"({"url":")" + c.url + R"(","screenshot":"data:image/png;base64,AAAA"})");
    auto before = stored(id);
    expect_error(capture(id, writer), 500, c.message);
    EXPECT_EQ(stored(id), before) << c.url;
  }
}

TEST_F(ScreenshotRoute, RouteGivesUpAtItsLimitAndTheLateResultIsDropped) {
  SKIP_WITHOUT_BROWSER();
  auto limits = routes::screenshot_limits();
  // Far shorter than the slow page needs, so the route answers while the browser is still at work.
  limits.route_limit = 300ms;
  routes::set_screenshot_limits(limits);
  auto id = widget_with_data("website", R"({"url":")" + pages.url("/slow") + R"("})");
  auto before = stored(id);
  expect_error(capture(id, writer), 500, "screenshot capture timed out");
  // The capture runs on to its end; its picture is not written.
  EXPECT_TRUE(eventually([&] { return processes_mentioning(profiles.string()).empty() && folder_empty(profiles); },
                         120s));
  // Checked only after the browser processes and their profiles are gone; an earlier look could
  // miss a late write.
  EXPECT_EQ(stored(id), before);
}

}  // namespace
}  // namespace drelva::test
