// A stored provider key read under an installation secret that cannot be used at all: the
// installation's fault is told, not "enter the key again", which would not help.
#include "ai/api_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "domain/state.h"
#include "support/test_server.h"

namespace drelva::test {
namespace {

TEST(StoredProviderKey, AnUnusableInstallationSecretIsToldAsItselfNotAsAKeyToEnterAgain) {
  TestServer srv;
  const auto user = srv.user_id("guest");
  std::string key = "sk-stored";
  ASSERT_TRUE(ai::store_api_key(*srv.state(), user, "openai", key));
  struct Case {
    const char* what;
    const char* secret;
    const char* told;
  };
  const Case cases[] = {
      {"not Base64", "not base64!", "API_KEY_ENC_SECRET must be base64: "},
      {"16 bytes", "MDEyMzQ1Njc4OWFiY2RlZg==", "API_KEY_ENC_SECRET must decode to exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppState unusable;
    unusable.db = srv.state()->db;
    unusable.api_key_secret = c.secret;
    auto loaded = ai::load_api_key(unusable, user, "openai");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().status(), 400);
    EXPECT_NE(loaded.error().message().find(c.told), std::string::npos) << loaded.error().message();
    EXPECT_EQ(loaded.error().message().find("enter it again"), std::string::npos) << loaded.error().message();
  }
  // The stored key is untouched: the sound secret still opens it.
  EXPECT_EQ(ai::load_api_key(*srv.state(), user, "openai").value_or(""), "sk-stored");
}

}  // namespace
}  // namespace drelva::test
