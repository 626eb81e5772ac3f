/*
 * Checks how load_or_create_secrets fills the two secrets: generated and saved by the first call,
 * read back by the next, overridden by environment values that aren't blank, and refused when the
 * file doesn't parse. ScopedEnv pins both variables in each test, since a value from the
 * surrounding environment would win over the file.
 */
#include "desktop/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace drelva {
namespace {

using test::ScopedEnv;

TEST(Secrets, GeneratedOnceIntoAPrivateFileAndStable) {
  ScopedEnv a("DRELVA_TOKEN_SECRET", std::nullopt), b("API_KEY_ENC_SECRET", std::nullopt);
  test::TempDir dir;
  auto cfg = dir.path() / "config";
  auto first = load_or_create_secrets(cfg);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(base64_decode(first->jwt_secret)->size(), 32u);
  EXPECT_EQ(base64_decode(first->api_key_secret)->size(), 32u);
  // Base64 turns 32 bytes into 11 groups of 4 characters, the last one padded: 44.
  EXPECT_EQ(first->api_key_secret.size(), 44u);
  EXPECT_NE(first->jwt_secret, first->api_key_secret);
  struct stat st{};
  ASSERT_EQ(::stat((cfg / kSecretsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_secrets(cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwt_secret, first->jwt_secret);
  EXPECT_EQ(again->api_key_secret, first->api_key_secret);
}

TEST(Secrets, EnvironmentOverridesTheFile) {
  test::TempDir dir;
  {
    // Saves generated secrets first, so the blank variable below has a stored value to fall back
    // on.
    ScopedEnv a("DRELVA_TOKEN_SECRET", std::nullopt), b("API_KEY_ENC_SECRET", std::nullopt);
    ASSERT_TRUE(load_or_create_secrets(dir.path()));
  }
  ScopedEnv a("DRELVA_TOKEN_SECRET", "token-from-env"), b("API_KEY_ENC_SECRET", "   ");
  auto s = load_or_create_secrets(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->jwt_secret, "token-from-env");
  EXPECT_NE(s->api_key_secret, "   ");  // blank counts as unset
  EXPECT_EQ(base64_decode(s->api_key_secret)->size(), 32u);
}

TEST(Secrets, AnUnreadableFileIsAnErrorAndStaysUntouched) {
  ScopedEnv a("DRELVA_TOKEN_SECRET", std::nullopt), b("API_KEY_ENC_SECRET", std::nullopt);
  test::TempDir dir;
  {
    // The block closes the stream, which flushes the text before the load reads it.
    std::ofstream out(dir.path() / kSecretsFileName);
    out << "{not json";
  }
  auto s = load_or_create_secrets(dir.path());
  ASSERT_FALSE(s);
  std::ifstream in(dir.path() / kSecretsFileName);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{not json");
}

}  // namespace
}  // namespace drelva
