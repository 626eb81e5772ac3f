/*
 * Builds workspace states in a temporary data directory and checks what a build takes from disk
 * and from the Backend. The fixture gives each test its own Backend with fresh secrets, and each
 * test calls build_workspace_state on it more than once, because the point is what carries over
 * between builds. Cloud sessions return through the database, while pending registrations live
 * only in one state's memory.
 */
#include "domain/state.h"

#include <gtest/gtest.h>

#include "desktop/activation.h"
#include "desktop/backend.h"
#include "util/crypto.h"
#include "db/query.h"
#include "desktop/secrets.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/ids.h"

namespace drelva {
namespace {

class StateTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Backend backend;
  void SetUp() override {
    backend.data_dir = dir.path();
    backend.ollama_dir = dir.path() / "ollama";
    backend.ollama_process = std::make_shared<OllamaProcess>();
    backend.dictation = std::make_shared<DictationState>();
    auto s = std::make_shared<Secrets>();
    s->jwt_secret = "jwt";
    // A random key for each test, kept as base64 text, so a token encrypted under another key
    // cannot be read with it.
    s->api_key_secret = base64_encode(random_bytes(32));
    backend.secrets = s;
  }
};

TEST_F(StateTest, LoadsLiveSessionsAndDropsExpiredAndUndecryptableOnes) {
  {
    // This build exists to create the database for the rows below. Its block ends before the
    // second build, so the state and its connection are released first.
    auto st = build_workspace_state(backend, "default", false);
    ASSERT_TRUE(st) << st.error().message();
    auto c = (*st)->db->get();
    ASSERT_TRUE(c);
    auto& d = c->db();
    ASSERT_TRUE(db::exec_script(d, R"(
      INSERT INTO users (id, username, password_hash, created_at) VALUES
        ('live', 'l', 'h', 'T'), ('old', 'o', 'h', 'T'), ('plain', 'p', 'h', 'T'), ('foreign', 'f', 'h', 'T');
    )"));
    const auto& key = backend.secrets->api_key_secret;
    ASSERT_TRUE(store_cloud_session(d, key, "live", "tok-live", "2999-01-01T00:00:00+00:00"));
    ASSERT_TRUE(store_cloud_session(d, key, "old", "tok-old", "2000-01-01T00:00:00+00:00"));
    // Inserted without store_cloud_session, so the token column holds text that was never
    // encrypted. The expiry is far ahead, which leaves decryption as the reason to drop it.
    ASSERT_TRUE(db::exec(d, "INSERT INTO cloud_sessions VALUES ('plain', 'tok-plain', '2999-01-01T00:00:00+00:00')"));
    ASSERT_TRUE(store_cloud_session(d, base64_encode(random_bytes(32)), "foreign", "tok", "2999-01-01T00:00:00+00:00"));
    // The stored token is never the plain text.
    auto stored = db::query_one(d, "SELECT token FROM cloud_sessions WHERE user_id = 'live'",
                                [](const db::Row& r) { return r.text("token"); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("tok-live"), std::string::npos);
  }
  auto st = build_workspace_state(backend, "default", true);
  ASSERT_TRUE(st) << st.error().message();
  const AppState& s = **st;
  EXPECT_EQ(s.workspace_id, "default");
  EXPECT_TRUE(s.demo);
  EXPECT_EQ(s.jwt_secret, "jwt");
  EXPECT_EQ(s.ollama_process, backend.ollama_process);
  EXPECT_EQ(s.dictation, backend.dictation);
  EXPECT_FALSE(s.cloud_base_url);
  {
    std::lock_guard lock(s.cloud_tokens_mutex);
    EXPECT_EQ(s.cloud_tokens, (std::map<std::string, std::string>{{"live", "tok-live"}}));
  }
  // Dropping a session also deletes its row: the other three are gone from the table, not merely
  // left out of the map.
  auto c = s.db->get();
  auto left = db::query_all(c->db(), "SELECT user_id FROM cloud_sessions ORDER BY user_id",
                            [](const db::Row& r) { return r.text("user_id"); });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{"live"});
}

TEST_F(StateTest, EachBuildIsFreshAndWorkspaceIdsAreChecked) {
  backend.sync_config.cloud_base_url = "https://cloud.example";
  auto id = new_uuid();
  auto a = build_workspace_state(backend, id, false);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->cloud_base_url, "https://cloud.example");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "workspaces" / id / "data.db"));
  {
    std::lock_guard lock((*a)->pending_registrations_mutex);
    (*a)->pending_registrations["x@y"] = PendingRegistration{"x@y", "x", "pw"};
  }
  // The first state is still held here, so an empty map shows that a second build for the same id
  // does not share it.
  auto again = build_workspace_state(backend, id, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->pending_registrations.empty());
  // An id becomes a folder name under workspaces, so this one would lead to a folder beside it.
  EXPECT_FALSE(build_workspace_state(backend, "../escape", false));
}

}  // namespace
}  // namespace drelva
