/*
 * Gives each test its own fake cloud and a backend pointed at that cloud's URL, with one user
 * whose token goes with the helpers' requests. Content goes in through the HTTP routes, while the
 * shared flag is written straight to the database. A test then calls tick() and compares two
 * sides: the backend's rows, read by SQL, and the fake cloud's own copy. Remote ids can be read
 * only once a tick or a push has stored them.
 */
#pragma once
// A backend wired to the fake sync server, a signed-in user with a cloud session, and helpers to
// make shared pages and widgets through the real API and to run sync ticks directly.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cloud/sessions.h"
#include "db/pool.h"
#include "db/query.h"
#include "support/fake_cloud_sync.h"
#include "support/test_server.h"
#include "sync/sync.h"

namespace drelva::test {

inline TestServerOptions cloud_options(const std::string& base) {
  TestServerOptions o;
  o.cloud_base_url = base;
  return o;
}

class SyncFixture : public ::testing::Test {
 protected:
  // The user must exist before connect(), which files the cloud session under uid; the folder
  // comes last because its request needs the token.
  SyncFixture() : srv(cloud_options(cloud.url())) {
    token = srv.make_user("ann", "password123");
    uid = srv.user_id("ann");
    connect();
    auto folder = srv.post_json("/api/folders", ojson{{"name", "Home"}}, token);
    folder_id = folder.json()["id"].get<std::string>();
  }

  // A first push still running would outlive the server it writes to.
  ~SyncFixture() override { sync::join_initial_pushes(); }

  void connect() { cloud::save_cloud_session(*srv.state(), std::nullopt, uid, cloud.issue_token("ann")); }
  void tick() { sync::sync_tick(*srv.state()); }

  // A page (with its first rich-text widget), marked shared without the route's own push.
  std::string shared_page(const std::string& name = "Plan") {
    auto page = srv.post_json("/api/folders/" + folder_id + "/pages", ojson{{"name", name}}, token);
    std::string id = page.json()["id"].get<std::string>();
    // Written by SQL, so nothing is sent yet: the test's next tick or push makes the first contact
    // for this page.
    sql("UPDATE pages SET shared = 1 WHERE id = ?1", id);
    return id;
  }
  std::string add_widget(const std::string& page_id, const std::string& kind, const std::string& name = "W") {
    auto w = srv.post_json("/api/pages/" + page_id + "/widgets", ojson{{"name", name}, {"widget_type", kind}}, token);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.json()["id"].get<std::string>();
  }
  void set_data(const std::string& widget_id, const std::string& data) {
    auto r = srv.put_json("/api/widgets/" + widget_id + "/data", ojson{{"data", data}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  void set_text(const std::string& widget_id, const std::string& content) {
    auto r = srv.put_json("/api/widgets/" + widget_id + "/text", ojson{{"content", content}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The widget with the lowest order_index, or an empty string when the page has none or the query
  // fails.
  std::string first_widget(const std::string& page_id) {
    return text("SELECT id AS v FROM widgets WHERE page_id = ?1 ORDER BY order_index LIMIT 1", page_id).value_or("");
  }

  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves this helper, not the
  // calling test.
  template <typename... A>
  void sql(const std::string& q, const A&... a) {
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn);
    auto r = db::exec(conn->db(), q, a...);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The query must name its column v. A failed query, no row and a NULL value all come back as
  // nullopt.
  template <typename... A>
  std::optional<std::string> text(const std::string& q, const A&... a) {
    auto conn = srv.pool().get();
    if (!conn) return std::nullopt;
    auto r = db::query_opt(conn->db(), q, [](const db::Row& row) { return row.opt_text("v"); }, a...);
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  // The query must name its column n. A failed query gives -1, which no real count equals.
  std::int64_t count(const std::string& q, const std::string& a) {
    auto conn = srv.pool().get();
    auto r = db::query_one(conn->db(), q, [](const db::Row& row) { return row.i64("n"); }, a);
    return r ? *r : -1;
  }

  std::optional<std::string> remote_page(const std::string& page_id) {
    return text("SELECT remote_page_id AS v FROM pages WHERE id = ?1", page_id);
  }
  std::optional<std::string> remote_widget(const std::string& widget_id) {
    return text("SELECT remote_widget_id AS v FROM widgets WHERE id = ?1", widget_id);
  }
  std::optional<std::string> sync_error(const std::string& page_id) {
    return text("SELECT sync_error AS v FROM pages WHERE id = ?1", page_id);
  }
  std::optional<std::string> local_text(const std::string& widget_id) {
    return text("SELECT content AS v FROM texts WHERE widget_id = ?1", widget_id);
  }

  // Declared before srv, whose construction needs the cloud's URL; members are destroyed in
  // reverse, so the backend goes before the cloud it calls.
  FakeCloudSync cloud;
  TestServer srv;
  std::string token, uid, folder_id;
};

}  // namespace drelva::test
