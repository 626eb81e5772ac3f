#pragma once
// Devices that share pages through the fake sync server, each a workspace state over its own
// database file with no server and no sync loop, so a test decides when each device pulls, pushes
// or ticks. Device B starts from a copy of device A's database after A's first push (the wire has
// no call that lists remote pages: a shared page reaches another device with its remote ids).
// Edits go through the domain functions the routes call.
//
//   SyncDevices d(cloud);                  // pages "One" and "Two", pushed by A, copied to B
//   d.a.save_text(d.rich, "edit by A");
//   d.a.tick();
//   d.b.tick();
//   EXPECT_EQ(d.b.text(d.rich), "edit by A");
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/query.h"
#include "domain/state.h"
#include "domain/texts.h"
#include "domain/widgets.h"
#include "support/fake_cloud_sync.h"
#include "support/temp_dir.h"
#include "sync/sync.h"
#include "util/time.h"

namespace drelva::test {

class SyncDevice {
 public:
  static constexpr const char* kUser = "owner";

  SyncDevice(const std::filesystem::path& file, const std::string& cloud_url, const std::string& token) {
    st_ = std::make_shared<AppState>();
    st_->workspace_id = "default";
    auto pool = db::open_workspace_db(file);
    if (!pool) throw std::runtime_error(pool.error().message());
    st_->db = *pool;
    st_->cloud_base_url = cloud_url;
    st_->cloud_tokens[kUser] = token;
  }

  AppState& state() { return *st_; }
  void tick() { sync::sync_tick(*st_); }
  sync::SyncStatus pull(const std::string& page) { return sync::pull_page(*st_, kUser, page); }
  // The push that follows a pull in a tick (no existence check).
  sync::SyncStatus push(const std::string& page) { return sync::push_page(*st_, kUser, page, true); }

  void save_text(const std::string& widget, const std::string& content) {
    expect_ok(drelva::save_text(*st_, kUser, widget, UpdateTextRequest{content, std::nullopt, std::nullopt}));
  }
  void set_data(const std::string& widget, const std::string& data) {
    expect_ok(update_widget_data(*st_, user(), widget, data));
  }
  void rename(const std::string& widget, const std::string& name) {
    expect_ok(rename_widget_to(*st_, user(), widget, name));
  }
  void move(const std::string& widget, const std::string& page) {
    expect_ok(move_widget_to_page(*st_, user(), widget, page));
  }
  void remove(const std::string& widget) { expect_ok(delete_widget_row(*st_, user(), widget)); }
  std::string add(const std::string& page, const std::string& kind, const std::string& name) {
    auto w = insert_widget(*st_, user(), page, CreateWidgetRequest{name, kind, {}, {}, {}, {}});
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->id : std::string();
  }

  // What the device holds of one widget.
  struct Held {
    std::string id, page_id, widget_type;
    std::optional<std::string> remote_id, data, text;
    std::vector<std::string> versions;  // contents of its text versions
  };
  std::vector<Held> widgets() {
    auto conn = st_->db->get();
    auto rows = db::query_all(
        conn->db(),
        "SELECT w.id, w.page_id, w.widget_type, w.remote_widget_id, w.data, t.content FROM widgets w "
        "LEFT JOIN texts t ON t.widget_id = w.id ORDER BY w.page_id, w.order_index, w.id",
        [](const db::Row& r) {
          return Held{r.text("id"), r.text("page_id"), r.text("widget_type"), r.opt_text("remote_widget_id"),
                      r.opt_text("data"), r.opt_text("content"), {}};
        });
    EXPECT_TRUE(rows);
    if (!rows) return {};
    for (auto& h : *rows) h.versions = versions(h.id);
    return std::move(*rows);
  }
  std::optional<Held> widget(const std::string& id) {
    for (auto& h : widgets())
      if (h.id == id) return h;
    return std::nullopt;
  }
  std::optional<std::string> text(const std::string& widget) { return one("SELECT content AS v FROM texts WHERE widget_id = ?1", widget); }
  std::optional<std::string> remote_id(const std::string& widget) {
    return one("SELECT remote_widget_id AS v FROM widgets WHERE id = ?1", widget);
  }
  std::vector<std::string> versions(const std::string& widget) {
    auto conn = st_->db->get();
    auto rows = db::query_all(conn->db(), "SELECT content FROM text_versions WHERE widget_id = ?1 ORDER BY rowid",
                              [](const db::Row& r) { return r.text("content"); }, widget);
    return rows ? std::move(*rows) : std::vector<std::string>{};
  }
  std::optional<std::string> one(const std::string& sql, const std::string& arg) {
    auto conn = st_->db->get();
    auto r = db::query_opt(conn->db(), sql, [](const db::Row& row) { return row.opt_text("v"); }, arg);
    if (!r || !*r) return std::nullopt;
    return **r;
  }

 private:
  static Claims user() { return Claims{kUser, kUser, 0}; }
  template <typename R>
  static void expect_ok(const R& r) {
    EXPECT_TRUE(r) << r.error().message();
  }
  std::shared_ptr<AppState> st_;
};

// Two devices over one fake server, with two shared pages: "One" holds a rich text and a code
// widget, "Two" a plain text widget.
class SyncDevices {
 public:
  explicit SyncDevices(FakeCloudSync& cloud) : token_(cloud.issue_token(SyncDevice::kUser)) {
    auto a_file = dir_.path() / "a.db", b_file = dir_.path() / "b.db";
    {
      SyncDevice seed(a_file, cloud.url(), token_);
      auto conn = seed.state().db->get();
      const std::string t = now_rfc3339();
      for (const char* sql :
           {"INSERT INTO users (id, username, password_hash, created_at) VALUES ('owner', 'owner', 'x', ?1)",
            "INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f', 'Home', ?1, ?1)",
            "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, shared) "
            "VALUES ('one', 'f', 'One', 'owner', ?1, ?1, 1)",
            "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at, shared) "
            "VALUES ('two', 'f', 'Two', 'owner', ?1, ?1, 1)"})
        EXPECT_TRUE(db::exec(conn->db(), sql, t));
      rich = seed.add(pages[0], "richtext", "Rich");
      code = seed.add(pages[0], "code", "Code");
      plain = seed.add(pages[1], "text", "Plain");
      seed.save_text(rich, "first words");
      seed.set_data(code, R"({"code":"first"})");
      seed.tick();
      EXPECT_EQ(cloud.pages().size(), 2u);
      EXPECT_TRUE(db::exec(conn->db(), "VACUUM INTO ?1", b_file.string()));
    }
    a_ = std::make_unique<SyncDevice>(a_file, cloud.url(), token_);
    b_ = std::make_unique<SyncDevice>(b_file, cloud.url(), token_);
  }

  SyncDevice& a() { return *a_; }
  SyncDevice& b() { return *b_; }

  const std::vector<std::string> pages{"one", "two"};
  std::string rich, code, plain;

 private:
  TempDir dir_;
  std::string token_;
  std::unique_ptr<SyncDevice> a_, b_;
};

}  // namespace drelva::test
