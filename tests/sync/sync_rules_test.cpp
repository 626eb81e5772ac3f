// One test per rule of the sync's no-lost-edit promise, each built so that it fails when that
// rule alone is broken; the concurrent-edit race between two devices; the server ids that can't
// travel; the limits on what pulls create.
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/http_client.h"
#include "support/process.h"
#include "sync/sync_devices.h"
#include "sync/sync_fixture.h"

namespace drelva::test {
namespace {

using Fault = FakeCloudSync::Fault;
using namespace std::chrono_literals;

class SyncRuleTest : public SyncFixture {
 protected:
  std::optional<std::string> local_data(const std::string& widget) {
    return text("SELECT data AS v FROM widgets WHERE id = ?1", widget);
  }
  std::optional<std::string> page_value(const std::string& column, const std::string& page) {
    return text("SELECT " + column + " AS v FROM pages WHERE id = ?1", page);
  }
  TestResponse share(const std::string& page, bool on) {
    return srv.put_json("/api/pages/" + page + "/shared", ojson{{"shared", on}}, token);
  }
};

// The pull limits for one test.
class PullLimitsFor {
 public:
  explicit PullLimitsFor(sync::PullLimits limits) { sync::set_pull_limits(limits); }
  ~PullLimitsFor() { sync::set_pull_limits({}); }
};

// The pull asks whether a widget changed here; a failed upload leaves the change unsent.
TEST_F(SyncRuleTest, DataChangedOnBothSidesKeepsThisDevicesValueThroughAFailedUpload) {
  auto page = shared_page();
  auto code = add_widget(page, "code", "Snippet");
  set_data(code, R"({"v":"first"})");
  tick();
  auto rid = *remote_widget(code);

  set_data(code, R"({"v":"here"})");
  cloud.edit_widget(rid, "Snippet", R"({"v":"there"})");
  cloud.fault("PUT", "/widgets/*/data", Fault{.status = 500}, 1);
  tick();
  EXPECT_EQ(local_data(code), R"({"v":"here"})");
  EXPECT_TRUE(sync_error(page));
  tick();
  EXPECT_EQ(local_data(code), R"({"v":"here"})");
  EXPECT_EQ(cloud.widget(rid)->data, R"({"v":"here"})");
  EXPECT_FALSE(sync_error(page));

  // An edit saved right after a sync: the server's time moved only by this device's upload.
  set_data(code, R"({"v":"again"})");
  tick();
  EXPECT_EQ(local_data(code), R"({"v":"again"})");
  EXPECT_EQ(cloud.widget(rid)->data, R"({"v":"again"})");
}

// A local change counts whenever its time differs from the one recorded, earlier or later.
TEST_F(SyncRuleTest, WithTheServerAnHourAheadALocalEditAfterAPulledOneIsPushed) {
  cloud.set_clock_offset(1h);
  auto page = shared_page();
  auto rich = first_widget(page);
  auto code = add_widget(page, "code", "Snippet");
  tick();
  cloud.edit_widget(*remote_widget(code), "Snippet", R"({"v":"remote"})");
  cloud.edit_text(*remote_widget(rich), "remote words");
  tick();
  ASSERT_EQ(local_data(code), R"({"v":"remote"})");
  ASSERT_EQ(local_text(rich), "remote words");

  set_data(code, R"({"v":"local"})");
  set_text(rich, "local words");
  tick();
  EXPECT_EQ(cloud.widget(*remote_widget(code))->data, R"({"v":"local"})");
  EXPECT_EQ(cloud.widget(*remote_widget(rich))->content, "local words");
}

// Page creation: a folder gone on the first attempt is forgotten and the second one succeeds.
TEST_F(SyncRuleTest, OneFolderGoneOnPageCreationThenTheSecondAttemptSucceeds) {
  auto page = shared_page();
  cloud.fault("POST", "/folders/*/pages", Fault{.status = 404}, 1);
  tick();
  EXPECT_FALSE(sync_error(page));
  ASSERT_TRUE(remote_page(page));
  EXPECT_TRUE(cloud.page(*remote_page(page)));
  EXPECT_EQ(cloud.folders().size(), 2u);
  EXPECT_EQ(text("SELECT remote_folder_id AS v FROM pages WHERE id = ?1", page), cloud.page(*remote_page(page))->folder_id);
}

// A widget gone on the server but whose text changed here is kept and created again.
TEST_F(SyncRuleTest, ATextChangedHereOutlivesItsWidgetsDeletionOnTheServer) {
  auto page = shared_page();
  auto rich = first_widget(page);
  tick();
  auto old_remote = *remote_widget(rich);
  set_text(rich, "kept here");
  cloud.delete_widget(old_remote);
  tick();
  EXPECT_EQ(local_text(rich), "kept here");
  ASSERT_TRUE(remote_widget(rich));
  EXPECT_NE(*remote_widget(rich), old_remote);
  EXPECT_EQ(cloud.widget(*remote_widget(rich))->content, "kept here");
}

// Words are kept as a version only when the cloud's copy moved since this device last saw it: a
// text edited here alone and sent five times, by ticks and by pushes of their own, gains none.
TEST_F(SyncRuleTest, ATextEditedOnlyHereGainsNoVersionFromItsPushes) {
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "tick" : "push");
    auto page = shared_page(by_tick ? "Ticked" : "Pushed");
    auto rich = first_widget(page);
    set_text(rich, "words 0");
    tick();
    auto rid = *remote_widget(rich);
    for (int i = 1; i <= 5; ++i) {
      set_text(rich, "words " + std::to_string(i));
      if (by_tick) tick();
      else ASSERT_TRUE(sync::push_page(*srv.state(), uid, page));
      EXPECT_FALSE(sync_error(page));
    }
    EXPECT_EQ(cloud.widget(rid)->content, "words 5");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1", rich), 0);
  }
}

// A pull notes the words it read: when the server's time moves again over those same words (a
// device that sends what it already holds), a text edited here meanwhile keeps no copy of them
// as a version, by the pull of a tick and by a push of its own.
TEST_F(SyncRuleTest, WordsAlreadyPulledGainNoVersionWhenTheServersTimeMovesOverThem) {
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "tick" : "push");
    auto page = shared_page(by_tick ? "Ticked" : "Pushed");
    auto rich = first_widget(page);
    set_text(rich, "first words");
    tick();
    auto rid = *remote_widget(rich);
    cloud.edit_text(rid, "from elsewhere");
    tick();
    ASSERT_EQ(local_text(rich), "from elsewhere");
    const auto versions = count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1", rich);

    set_text(rich, "edited here");
    cloud.edit_text(rid, "from elsewhere");
    if (by_tick) tick();
    else ASSERT_TRUE(sync::push_page(*srv.state(), uid, page));
    EXPECT_FALSE(sync_error(page));
    EXPECT_EQ(cloud.widget(rid)->content, "edited here");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1", rich), versions);
  }
}

// 403 on the page check counts as gone: ids forgotten, the page created anew, by the pull of a
// tick and by a push of its own.
TEST_F(SyncRuleTest, A403OnThePageCheckRecreatesThePage) {
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "tick" : "push");
    auto page = shared_page(by_tick ? "Ticked" : "Pushed");
    auto rich = first_widget(page);
    tick();
    auto rid = *remote_page(page);
    cloud.fault("GET", "/pages/" + rid, Fault{.status = 403}, 1);
    if (by_tick) tick();
    else ASSERT_TRUE(sync::push_page(*srv.state(), uid, page));
    EXPECT_FALSE(sync_error(page));
    ASSERT_TRUE(remote_page(page));
    EXPECT_NE(*remote_page(page), rid);
    ASSERT_TRUE(remote_widget(rich));
    EXPECT_EQ(cloud.widget(*remote_widget(rich))->page_id, *remote_page(page));
  }
}

// Server ids that a URL layer would turn into other paths (or that are empty or huge) are
// refused with their reply, nothing stored and nothing sent with them; others travel as one
// percent-encoded segment.
TEST_F(SyncRuleTest, ServerIdsThatCantTravelAreRefused) {
  const std::string huge(1025, 'x'), longest(1024, 'y');
  const std::string quoted = "\"\n" + std::string(1100, 'q');
  struct Id {
    std::string id;
    std::optional<std::string> shown;  // refused: the escaped id of the message
  };
  const Id ids[] = {
      {"", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {huge, "\"" + std::string(64, 'x') + "\""},
      {quoted, "\"\\\"\\n" + std::string(62, 'q') + "\""},
      {"...", std::nullopt},
      {"a/..", std::nullopt},
      {"%2e%2e", std::nullopt},
      {"é ü", std::nullopt},
      {longest, std::nullopt},
  };
  struct Call {
    const char* pattern;
    const char* next;  // the request that carries the new id: {} stands for its segment
  };
  const Call calls[] = {
      {"/folders", "POST /folders/{}/pages"},
      {"/folders/*/pages", "PUT /pages/{}"},
      {"/pages/*/widgets", "PUT /widgets/{}/text"},
  };
  int n = 0;
  for (const auto& call : calls) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(call.pattern) + " " + id.id.substr(0, 10));
      auto page = shared_page("P" + std::to_string(++n));
      auto rich = first_widget(page);
      // Folders made before are forgotten, so each page's push asks for a folder.
      sql("UPDATE pages SET remote_folder_id = NULL");
      ojson reply = ojson::object();
      reply["id"] = id.id;
      cloud.fault("POST", call.pattern, Fault{.status = 201, .body = dump_json(reply)}, 1);
      std::size_t mark = cloud.request_count();
      auto r = sync::push_page(*srv.state(), uid, page);
      cloud.clear_faults();
      auto sent = cloud.requests();
      std::string expected = call.next;
      expected.replace(expected.find("{}"), 2, net::path_segment(id.id));
      bool carried = false;
      for (std::size_t i = mark; i < sent.size(); ++i) carried |= sent[i].method + " " + sent[i].target == expected;
      if (id.shown) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "the cloud server answered an id that can't be used: " + *id.shown);
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages WHERE remote_folder_id = ?1 OR remote_page_id = ?1", id.id), 0);
        EXPECT_EQ(count("SELECT COUNT(*) AS n FROM widgets WHERE remote_widget_id = ?1", id.id), 0);
        EXPECT_FALSE(remote_widget(rich));
        // The push stopped at the refused reply.
        EXPECT_EQ(sent.back().method, "POST");
        EXPECT_FALSE(carried);
      } else {
        EXPECT_TRUE(carried) << expected;
      }
    }
  }
}

// One pull creates at most 10,000 widgets on a page; the next pull takes the rest (the page's
// own bound raised so that the cap per pull shows).
TEST_F(SyncRuleTest, OnePullCreatesAtMostTenThousandWidgets) {
  PullLimitsFor limits({.new_per_pull = 10000, .per_page = 20000});
  auto page = shared_page();
  tick();
  auto rid = *remote_page(page);
  for (int i = 0; i < 10002; ++i) cloud.add_widget(rid, "w", "code");
  const std::string on_page = "SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1";
  const auto before = count(on_page, page);
  tick();
  EXPECT_EQ(count(on_page, page), before + 10000);
  tick();
  EXPECT_EQ(count(on_page, page), before + 10002);
}

// Pulls add widgets to a page up to its bound, however many the server lists: past it the page
// says so in its sync error (its pushes leave that there), the warning comes once, idle ticks
// write nothing, and room made on the page is filled again. The error goes once everything the
// server lists fits.
TEST_F(SyncRuleTest, PullsFillAPageUpToItsBoundThenLeaveNewWidgetsOutAndSaySo) {
  PullLimitsFor limits({.new_per_pull = 3, .per_page = 7});
  auto page = shared_page();  // with its first widget
  tick();
  auto rid = *remote_page(page);
  for (int i = 0; i < 10; ++i) cloud.add_widget(rid, "w" + std::to_string(i), "code");
  const std::string on_page = "SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1";
  const std::string notice = sync::page_full_notice(7);
  EXPECT_EQ(notice, "this page has reached 7 widgets, the most sync adds to a page: new widgets from the cloud "
                    "server are left out until some are deleted");
  EXPECT_NE(sync::page_full_notice(10000).find(" reached 10,000 widgets,"), std::string::npos);

  log::init("warn", true);
  testing::internal::CaptureStdout();
  tick();
  EXPECT_EQ(count(on_page, page), 4);  // the cap per pull
  EXPECT_FALSE(sync_error(page));
  tick();
  EXPECT_EQ(count(on_page, page), 7);  // the page's bound
  EXPECT_EQ(sync_error(page), notice);

  SQLite::Database probe(srv.pool().path().string(), SQLite::OPEN_READONLY);
  const auto version = probe.execAndGet("PRAGMA data_version").getInt64();
  tick();
  EXPECT_EQ(probe.execAndGet("PRAGMA data_version").getInt64(), version);
  EXPECT_EQ(count(on_page, page), 7);

  // A widget deleted here: the pull fills its place, the push that deletes it there keeps the error.
  auto first = first_widget(page);
  auto first_remote = *remote_widget(first);
  ASSERT_EQ(srv.del("/api/widgets/" + first, token).status, 200);
  tick();
  EXPECT_FALSE(cloud.widget(first_remote));
  EXPECT_EQ(count(on_page, page), 7);
  EXPECT_EQ(sync_error(page), notice);
  auto out = testing::internal::GetCapturedStdout();
  log::init("", true);
  if (HasFailure()) std::fputs(out.c_str(), stdout);  // the failures above went into it
  std::size_t warnings = 0;
  for (auto at = out.find("has reached 7 widgets"); at != std::string::npos;
       at = out.find("has reached 7 widgets", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << out;

  // The server drops the widgets left out: everything it lists fits, and the error goes.
  std::set<std::string> here;
  for (const auto& w : cloud.widgets_of(rid))
    if (count("SELECT COUNT(*) AS n FROM widgets WHERE remote_widget_id = ?1", w.id) == 1) here.insert(w.id);
  ASSERT_EQ(here.size(), 7u);
  for (const auto& w : cloud.widgets_of(rid))
    if (!here.contains(w.id)) cloud.delete_widget(w.id);
  tick();
  EXPECT_FALSE(sync_error(page));
  EXPECT_EQ(count(on_page, page), 7);
}

// A page whose own widgets already pass the bound takes none from the server, and says so.
TEST_F(SyncRuleTest, APageAlreadyPastItsBoundTakesNoPulledWidget) {
  PullLimitsFor limits({.new_per_pull = 3, .per_page = 2});
  auto page = shared_page();  // with its first widget
  for (int i = 0; i < 3; ++i) add_widget(page, "code", "here" + std::to_string(i));
  tick();
  auto rid = *remote_page(page);
  const std::string on_page = "SELECT COUNT(*) AS n FROM widgets WHERE page_id = ?1";
  ASSERT_EQ(count(on_page, page), 4);
  cloud.add_widget(rid, "there", "code");
  tick();
  EXPECT_EQ(count(on_page, page), 4);
  EXPECT_EQ(sync_error(page), sync::page_full_notice(2));
}

// A push of its own (sharing switched on again after a local edit, while another device changed
// the text there) reads the words it would overwrite first. When that read fails it stops and
// sends nothing over them; the next tick keeps them as a version and sends this device's words.
TEST_F(SyncRuleTest, APushOfItsOwnThatCannotReadTheServersTextLeavesItsWordsAlone) {
  auto page = shared_page();
  auto rich = first_widget(page);
  set_text(rich, "synced words");
  tick();
  auto rid = *remote_widget(rich);
  ASSERT_EQ(share(page, false).status, 200);
  set_text(rich, "edited here");
  cloud.edit_text(rid, "edited there");

  cloud.fault("GET", "/widgets/*/text", Fault{.status = 500}, 1);
  std::size_t mark = cloud.request_count();
  ASSERT_EQ(share(page, true).status, 200);
  sync::join_initial_pushes();
  EXPECT_EQ(cloud.widget(rid)->content, "edited there");
  auto sent = cloud.requests();
  bool read = false;
  for (std::size_t i = mark; i < sent.size(); ++i)
    read |= sent[i].method == "GET" && sent[i].target == "/widgets/" + net::path_segment(rid) + "/text";
  EXPECT_TRUE(read);
  for (const auto& w : cloud.writes_since(mark)) EXPECT_FALSE(w.target.ends_with("/text")) << w.target;
  EXPECT_EQ(local_text(rich), "edited here");

  tick();
  EXPECT_EQ(cloud.widget(rid)->content, "edited here");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1 AND content = 'edited there'", rich),
            1);
}

// A save that lands while the pull waits for the server, on something the server changed too, is
// kept and sent by the push of the same tick. The page row is read before the pull's requests, so
// its writes' conditions keep such a save (a page last synced by a build that kept no record of
// the page's name and appearance there has only the row's time to go by). Widgets and texts are
// read inside the pull's transaction, after the save.
TEST_F(SyncRuleTest, ASaveThatLandsWhileThePullWaitsIsKept) {
  struct Case {
    const char* name;
    bool page_record;
    std::function<void(const std::string& page, const std::string& rich, const std::string& code)> here;
    std::function<void(const std::string& rid, const std::string& rich, const std::string& code)> there;
    std::function<void(const std::string& page, const std::string& rich, const std::string& code)> check;
  };
  auto rename_here = [&](const std::string& page, const std::string&, const std::string&) {
    EXPECT_EQ(srv.put_json("/api/pages/" + page, ojson{{"name", "Named here"}}, token).status, 200);
  };
  auto rename_there = [&](const std::string& rid, const std::string&, const std::string&) {
    cloud.rename_page(rid, "Named there");
  };
  auto name_kept = [&](const std::string& page, const std::string&, const std::string&) {
    EXPECT_EQ(page_value("name", page), "Named here");
    EXPECT_EQ(cloud.page(*remote_page(page))->name, "Named here");
  };
  auto paint_here = [&](const std::string& page, const std::string&, const std::string&) {
    EXPECT_EQ(srv.put_json("/api/pages/" + page + "/appearance", ojson{{"color", "#00ff00"}, {"icon", "leaf"}}, token)
                  .status,
              200);
  };
  auto paint_there = [&](const std::string& rid, const std::string&, const std::string&) {
    cloud.set_appearance(rid, "#ff0000", "star");
  };
  auto paint_kept = [&](const std::string& page, const std::string&, const std::string&) {
    EXPECT_EQ(page_value("color || icon", page), "#00ff00leaf");
    auto there = cloud.page(*remote_page(page));
    EXPECT_EQ(there->color, "#00ff00");
    EXPECT_EQ(there->icon, "leaf");
  };
  const Case cases[] = {
      {"page name", true, rename_here, rename_there, name_kept},
      {"page name, no record", false, rename_here, rename_there, name_kept},
      {"appearance", true, paint_here, paint_there, paint_kept},
      {"appearance, no record", false, paint_here, paint_there, paint_kept},
      {"widget data", true,
       [&](const std::string&, const std::string&, const std::string& code) { set_data(code, R"({"v":"here"})"); },
       [&](const std::string&, const std::string&, const std::string& code) {
         cloud.edit_widget(*remote_widget(code), "Code", R"({"v":"there"})");
       },
       [&](const std::string&, const std::string&, const std::string& code) {
         EXPECT_EQ(local_data(code), R"({"v":"here"})");
         EXPECT_EQ(cloud.widget(*remote_widget(code))->data, R"({"v":"here"})");
       }},
      {"text", true, [&](const std::string&, const std::string& rich, const std::string&) { set_text(rich, "here"); },
       [&](const std::string&, const std::string& rich, const std::string&) {
         cloud.edit_text(*remote_widget(rich), "there");
       },
       [&](const std::string&, const std::string& rich, const std::string&) {
         EXPECT_EQ(local_text(rich), "here");
         EXPECT_EQ(cloud.widget(*remote_widget(rich))->content, "here");
         EXPECT_EQ(count("SELECT COUNT(*) AS n FROM text_versions WHERE widget_id = ?1 AND content = 'there'", rich), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = shared_page(c.name);
    auto rich = first_widget(page);
    auto code = add_widget(page, "code", "Code");
    set_data(code, R"({"v":"synced"})");
    tick();
    ASSERT_FALSE(sync_error(page)) << *sync_error(page);
    auto rid = *remote_page(page);
    if (!c.page_record) sql("DELETE FROM sync_page_seen WHERE page_id = ?1", page);

    c.there(rid, rich, code);
    cloud.fault("GET", "/pages/" + rid + "/widgets", Fault{.before = [&] { c.here(page, rich, code); }}, 1);
    tick();
    ASSERT_FALSE(sync_error(page)) << *sync_error(page);
    c.check(page, rich, code);
  }
}

// The sharing route's first push and a tick of the loop on one page: while the push creates the
// page there, the tick waits for it, and the page exists there once.
TEST_F(SyncRuleTest, OneSyncOperationPerPageAtATime) {
  auto page = shared_page();
  std::jthread ticker;
  cloud.fault("POST", "/folders/*/pages", Fault{.before = [&] {
                ticker = std::jthread([&] { tick(); });
                // The tick waits for the page, or (without the page lock) its own requests arrive.
                const std::size_t mark = cloud.request_count();
                EXPECT_TRUE(eventually([&] { return sync::page_lock_waiters() > 0 || cloud.request_count() > mark; }));
              }},
              1);
  auto pushed = sync::push_page(*srv.state(), uid, page);
  ASSERT_TRUE(ticker.joinable());
  ticker.join();
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(cloud.pages().size(), 1u);
  ASSERT_TRUE(remote_page(page));
  EXPECT_EQ(cloud.widgets_of(*remote_page(page)).size(), 1u);
  EXPECT_FALSE(sync_error(page));
}

// Two devices edit one text while the server is down; when it is back, A pulls, B pulls, A
// pushes, B pushes. B's push reads the words it would overwrite and keeps them as a version, and
// A's next pull keeps its own replaced words as a version: "edit by A" is on both devices.
class SyncRaceTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(SyncRaceTest, ConcurrentEditsOfOneTextLeaveBothOnTheDevices) {
  FakeCloudSync cloud;
  cloud.set_clock_offset(GetParam());
  SyncDevices d(cloud);
  auto& a = d.a();
  auto& b = d.b();
  const std::string page = d.pages[0];

  cloud.fault("*", "**", Fault{.status = 500});
  a.save_text(d.rich, "edit by A");
  b.save_text(d.rich, "edit by B");
  a.tick();
  b.tick();
  cloud.clear_faults();

  ASSERT_TRUE(a.pull(page));
  ASSERT_TRUE(b.pull(page));
  ASSERT_TRUE(a.push(page));
  ASSERT_TRUE(b.push(page));
  for (int i = 0; i < 2; ++i) {
    a.tick();
    b.tick();
  }
  for (SyncDevice* dev : {&a, &b}) {
    EXPECT_EQ(dev->text(d.rich), "edit by B");
    auto versions = dev->versions(d.rich);
    EXPECT_NE(std::find(versions.begin(), versions.end(), "edit by A"), versions.end()) << (dev == &a ? "A" : "B");
  }
}

INSTANTIATE_TEST_SUITE_P(ServerClock, SyncRaceTest, ::testing::Values(0ms, 1h, -24h), [](const auto& info) {
  return info.param == 0ms ? std::string("InStep") : info.param > 0ms ? std::string("HourAhead") : std::string("DayBehind");
});

}  // namespace
}  // namespace drelva::test
