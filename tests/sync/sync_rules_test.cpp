// One test per rule of the sync's no-lost-edit promise, each built so that it fails when that
// rule alone is broken; the concurrent-edit race between two devices; the server ids that can't
// travel; the cap on what one pull creates.
#include <gtest/gtest.h>

#include "net/http_client.h"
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

// One pull creates at most 10,000 widgets on a page; the next pull takes the rest.
TEST_F(SyncRuleTest, OnePullCreatesAtMostTenThousandWidgets) {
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
