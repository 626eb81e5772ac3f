// Provider keys through the real server: stored only as AES-256-GCM ciphertext that an
// independent implementation (Python's cryptography package) decrypts to the trimmed key, and
// never given back or logged.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fake_provider.h"
#include "support/process.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

// Stores keys through the route, reads the rows back from the database and has a separate Python
// process decrypt them, so that an error shared by our own encryption and decryption can't hide.
// The decryption test is skipped where Python or its package is absent; the others need neither.
// Because the routes report only whether a key exists, the ciphertext, nonce and timestamps have
// to come from the table itself. The last test collects replies and log output over successful and
// failed sends and searches them for the key.
constexpr const char* kPython = "/usr/bin/python3";

// Tries the very import the decryption needs. If it fails, Python writes its error to stderr, so
// stdout stays empty and the comparison is false.
bool have_python_cryptography() {
  if (!std::filesystem::exists(kPython)) return false;
  TempDir dir;
  ChildProcess p({kPython, "-c", "import cryptography.hazmat.primitives.ciphers.aead; print('ok')"}, {}, dir.path());
  p.wait();
  return p.stdout_text() == "ok\n";
}

// Decrypts a stored row the way the stored format says, outside our code.
std::string oracle_decrypt(const std::string& encrypted_key, const std::string& nonce) {
  TempDir dir;
  // After -c, argv[1] is the ciphertext, argv[2] the nonce and argv[3] the secret; decrypt takes
  // the nonce first, hence the swapped order. None means no associated data. AESGCM expects the
  // tag at the end of the ciphertext.
  ChildProcess p({kPython, "-c",
                  "import base64,sys\n"
                  "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                  "k=base64.b64decode(sys.argv[3])\n"
                  "sys.stdout.write(AESGCM(k).decrypt(base64.b64decode(sys.argv[2]),base64.b64decode(sys.argv[1]),None).decode())",
                  encrypted_key, nonce, kTestApiKeySecret},
                 {}, dir.path());
  // The output is complete only after the process ends. A failed decryption raises before anything
  // is written, so the caller gets an empty string and its comparison fails.
  p.wait();
  return p.stdout_text();
}

class ApiKeys : public WidgetFixture {
 protected:
  struct Row {
    std::string encrypted_key, nonce, created_at, updated_at;
  };
  // Looks only at the writer's rows, matching put below. A missing row is reported and replaced by
  // an empty one, so the test carries on without reading an absent value.
  Row row(const std::string& provider) {
    auto conn = srv.pool().get();
    auto r = db::query_one(
        conn->db(), "SELECT * FROM user_api_keys WHERE user_id = $1 AND provider = $2",
        [](const db::Row& r) { return Row{r.text("encrypted_key"), r.text("nonce"), r.text("created_at"), r.text("updated_at")}; },
        writer_id, provider);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Row{});
  }
  TestResponse put(const std::string& provider, const std::string& key) {
    return srv.put_json("/api/users/me/api-keys/" + provider, {{"api_key", key}}, writer);
  }
};

TEST_F(ApiKeys, StoredTrimmedUnderAFreshNonceAndReadableByAnIndependentCipher) {
  if (!have_python_cryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  auto r = put("gemini", "  sk-secret-1 \n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"openai":false,"anthropic":false,"gemini":true})");
  auto first = row("gemini");
  // A GCM nonce of 12 bytes is 16 characters in base64: 12 / 3 * 4.
  EXPECT_EQ(first.nonce.size(), 16u);
  EXPECT_EQ(oracle_decrypt(first.encrypted_key, first.nonce), "sk-secret-1");

  // The same key again, already trimmed: identical input must still give a new nonce and so a new
  // ciphertext, because GCM loses its protection when a nonce is reused under one key.
  ASSERT_EQ(put("gemini", "sk-secret-1").status, 200);
  auto second = row("gemini");
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_NE(second.encrypted_key, first.encrypted_key);
  EXPECT_EQ(oracle_decrypt(second.encrypted_key, second.nonce), "sk-secret-1");
  // The second put updates the existing row: its creation time stays and only the update time
  // moves on.
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);

  // Deleting under a provider name that has no key is no error; it answers with the unchanged
  // list.
  for (const auto& res : {srv.get("/api/users/me/api-keys", writer), srv.del("/api/users/me/api-keys/mistral", writer)})
    EXPECT_EQ(res.body, R"({"openai":false,"anthropic":false,"gemini":true})");
  // The list belongs to the caller, so the reader doesn't see the writer's key.
  EXPECT_EQ(srv.get("/api/users/me/api-keys", reader).body, R"({"openai":false,"anthropic":false,"gemini":false})");
  EXPECT_EQ(srv.del("/api/users/me/api-keys/gemini", writer).body,
            R"({"openai":false,"anthropic":false,"gemini":false})");
}

TEST_F(ApiKeys, RefusedProvidersAndBlankKeysStoreNothing) {
  struct Case {
    std::string provider, key, error;
  };
  // Provider names are matched exactly, so "OpenAI" is refused. A key of nothing but whitespace is
  // empty once trimmed and gets the same error as an empty one.
  const Case cases[] = {
      {"OpenAI", "sk", "provider must be openai, anthropic, or gemini"},
      {"mistral", "sk", "provider must be openai, anthropic, or gemini"},
      {"openai", " \t\n", "api_key is required"},
      {"openai", "", "api_key is required"},
  };
  for (const auto& c : cases) {
    auto r = put(c.provider, c.key);
    EXPECT_EQ(r.status, 400) << c.provider;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Counts the whole table, so a row stored under another user or name would show too.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM user_api_keys"), 0);
}

TEST_F(ApiKeys, TheKeyAppearsInNoReplyAndNoTraceLog) {
  const std::string key = "sk-NEVER-SHOWN-42";
  FakeProvider fake;
  std::string page = add_page(), chat = add_widget(page, "aichat");
  ASSERT_EQ(srv.put_json("/api/widgets/" + chat + "/ai-chat/settings", {{"mode", "byok"}, {"provider", "openai"}}, writer)
                .status,
            200);
  // Raised before the key is first sent, so the request that stores it is logged as well.
  log::init("trace", true);
  testing::internal::CaptureStdout();
  std::vector<TestResponse> replies;
  replies.push_back(put("openai", key));
  replies.push_back(srv.get("/api/users/me/api-keys", writer));
  replies.push_back(srv.post_json("/api/widgets/" + chat + "/ai-chat/messages", {{"content", "hi"}}, writer));
  // The two 500s are retried and the 401 ends the send, so the log covers retries and a final
  // provider failure too.
  fake.script({{500, "fail"}, {500, "fail"}, {401, "bad"}});
  replies.push_back(srv.post_json("/api/widgets/" + chat + "/ai-chat/messages", {{"content", "hi"}}, writer));
  replies.push_back(srv.get("/api/widgets/" + chat + "/ai-chat", writer));
  // Capture ends before the checks, so their failure messages reach the real output.
  std::string logged = testing::internal::GetCapturedStdout();
  log::init("", true);
  EXPECT_NE(logged.find("finished processing request"), std::string::npos);  // the log was on
  for (const auto& r : replies) {
    EXPECT_LT(r.status, 500) << r.body;
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
  }
  EXPECT_EQ(logged.find(key), std::string::npos);
  EXPECT_EQ(fake.requests().front().headers["authorization"], "Bearer " + key);  // it was used
}

}  // namespace
}  // namespace drelva::test
