// PUT /api/pages/:id/shared: the checks in order, synced_by, sync_error, and the background push.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "sync/sync_fixture.h"

namespace drelva::test {
namespace {

class PageSharingTest : public SyncFixture {
 protected:
  // who is the caller's token, not a user id.
  TestResponse share(const std::string& page, bool on, const std::string& who) {
    return srv.put_json("/api/pages/" + page + "/shared", ojson{{"shared", on}}, who);
  }
};

TEST_F(PageSharingTest, SharingPushesOnceInTheBackgroundAndRacesTheLoopSafely) {
  auto page = srv.post_json("/api/folders/" + folder_id + "/pages", ojson{{"name", "P"}}, token).json()["id"];
  auto r = share(page, true, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["shared"], true);
  // The creator shares their own page here, so synced_by stays NULL; the guest test below shows
  // when it is filled.
  EXPECT_EQ(text("SELECT synced_by AS v FROM pages WHERE id = ?1", page.get<std::string>()), std::nullopt);
  tick();  // races the route's own push: the page lock keeps them apart
  // The route answers before its push is done, so the results are polled for. Waiting for
  // last_synced_at as well makes sure the push has been recorded locally before the next tick.
  ASSERT_TRUE(eventually([&] { return remote_page(page).has_value(); }));
  ASSERT_TRUE(eventually([&] { return text("SELECT last_synced_at AS v FROM pages WHERE id = ?1", page.get<std::string>()).has_value(); }));
  tick();
  // A second push that didn't know the first one's remote id would make this 2. The single widget
  // is the one a new page starts with.
  EXPECT_EQ(cloud.pages().size(), 1u);
  EXPECT_EQ(cloud.widgets_of(*remote_page(page)).size(), 1u);

  // Turning it off clears the stored failure and keeps the remote ids.
  sql("UPDATE pages SET sync_error = 'old failure' WHERE id = ?1", page.get<std::string>());
  r = share(page, false, token);
  ASSERT_EQ(r.status, 200);
  // The failure text was stored by SQL just before, so null here means the route cleared it.
  EXPECT_TRUE(r.json()["sync_error"].is_null());
  EXPECT_TRUE(remote_page(page));
}

TEST_F(PageSharingTest, TheGuestMaySwitchOffOnlyAndItsPagesSyncUnderTheCaller) {
  auto guest = srv.guest_token();
  auto guest_folder = srv.post_json("/api/folders", ojson{{"name", "G"}}, guest).json()["id"].get<std::string>();
  auto page = srv.post_json("/api/folders/" + guest_folder + "/pages", ojson{{"name", "GP"}}, guest).json()["id"];
  auto r = share(page, true, guest);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "sign in to sync this page with other devices and people");
  EXPECT_EQ(share(page, false, guest).status, 200);

  ASSERT_EQ(srv.put_json("/api/guest-content/show", ojson{{"show", true}}, token).status, 200);
  r = share(page, true, token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The guest created the page but a signed-in user shares it, so that user's id is stored in
  // synced_by.
  EXPECT_EQ(text("SELECT synced_by AS v FROM pages WHERE id = ?1", page.get<std::string>()), uid);
  // The push runs under the caller's cloud session.
  ASSERT_TRUE(eventually([&] { return remote_page(page).has_value(); }));

  auto missing = share("no-such-page", true, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "page not found");
}

// Starts its own server instead of using the sync fixture, so no cloud address is set.
TEST(PageSharingNoCloud, RefusesToShareWithoutACloudAddressAndWritesNothing) {
  TestServer srv;
  auto token = srv.make_user("bob", "password123");
  auto folder = srv.post_json("/api/folders", ojson{{"name", "F"}}, token).json()["id"].get<std::string>();
  auto page = srv.post_json("/api/folders/" + folder + "/pages", ojson{{"name", "P"}}, token).json();
  auto r = srv.put_json("/api/pages/" + page["id"].get<std::string>() + "/shared", ojson{{"shared", true}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "cloud sync isn't configured - set cloud_base_url in this app's sync.toml");
  auto after = srv.get("/api/pages/" + page["id"].get<std::string>(), token).json();
  EXPECT_EQ(after["shared"], false);
  // The answer to the creation serves as the baseline: an equal updated_at shows the refused call
  // didn't touch the row.
  EXPECT_EQ(after["updated_at"], page["updated_at"]);
  // Switching off needs no cloud address and succeeds.
  EXPECT_EQ(srv.put_json("/api/pages/" + page["id"].get<std::string>() + "/shared", ojson{{"shared", false}}, token).status,
            200);
}

}  // namespace
}  // namespace drelva::test
