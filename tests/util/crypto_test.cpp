/*
 * Checks how API keys and cloud tokens are encrypted under a base64 secret and read back. The
 * secret must decode to 32 bytes; encryption then yields a 12-byte nonce and a ciphertext with its
 * 16-byte tag, both in base64, and decryption needs the same secret and both parts. A cloud token
 * carries the two parts in a single string. The failure tests break one input at a time and match
 * the start of the message, which tells which step refused.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/ids.h"

namespace drelva {
namespace {

// A secret of n random bytes in base64. Sizes other than 32 serve the refusals, and 16 also makes
// a nonce of the wrong length.
std::string secret_of(size_t n) { return base64_encode(random_bytes(n)); }

TEST(ApiKeyCipher, RoundTripsWithAFreshNonceEachTime) {
  const auto secret = secret_of(32);
  auto a = encrypt_api_key(secret, "sk-test-ключ");
  auto b = encrypt_api_key(secret, "sk-test-ключ");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->encrypted_key, b->encrypted_key);
  EXPECT_EQ(base64_decode(a->nonce)->size(), 12u);
  // GCM adds no padding, so the ciphertext is as long as the text in bytes plus the tag. Here
  // "sk-test-" takes 8 bytes and the four Cyrillic letters 2 each, so 16 + 16 = 32.
  EXPECT_EQ(base64_decode(a->encrypted_key)->size(), std::string("sk-test-ключ").size() + 16);
  EXPECT_EQ(decrypt_api_key(secret, a->encrypted_key, a->nonce), "sk-test-ключ");
  EXPECT_EQ(decrypt_api_key(secret, b->encrypted_key, b->nonce), "sk-test-ключ");
  // With no text the ciphertext is the tag alone, which must still decrypt to an empty string and
  // not count as an error.
  auto empty = encrypt_api_key(secret, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(decrypt_api_key(secret, empty->encrypted_key, empty->nonce), "");
}

// Interoperates with a standard AES-256-GCM: known-answer vector (NIST GCM test case 14 key and nonce).
TEST(ApiKeyCipher, MatchesAKnownVector) {
  std::array<unsigned char, 32> key{};
  ApiKeyCipher c(key);
  std::vector<unsigned char> nonce(12, 0);
  auto out = c.seal(nonce, std::string(16, '\0'));
  ASSERT_TRUE(out);
  auto hex = [](const std::vector<unsigned char>& v) {
    std::string s;
    // Two digits per byte keep a leading zero, so 7 becomes "07". The 16 sealed bytes and the tag
    // make 64 digits.
    for (auto b : v) s += fmt::format("{:02x}", b);
    return s;
  };
  EXPECT_EQ(hex(*out), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(ApiKeyCipher, Failures) {
  const auto secret = secret_of(32);
  auto enc = encrypt_api_key(secret, "sk-live");
  ASSERT_TRUE(enc);
  // The bit is flipped in the decoded bytes: changing the base64 text could break the encoding and
  // test a different refusal.
  auto flipped = *base64_decode(enc->encrypted_key);
  flipped[0] ^= 0x01;
  // One byte less than the tag, so there can't be a whole tag to check.
  auto short_ct = base64_encode(std::string(15, 'x'));
  struct Case {
    const char* name;
    std::string secret, ct, nonce;
    std::string message_prefix;
  } cases[] = {
      {"wrong key", secret_of(32), enc->encrypted_key, enc->nonce, "failed to decrypt api key: "},
      {"tampered", secret, base64_encode(flipped), enc->nonce, "failed to decrypt api key: "},
      {"shorter than the tag", secret, short_ct, enc->nonce, "failed to decrypt api key: "},
      {"bad ciphertext base64", secret, "not*base64", enc->nonce, "invalid stored ciphertext: "},
      {"bad nonce base64", secret, enc->encrypted_key, "abc", "invalid stored nonce: "},
      {"nonce of 16 bytes", secret, enc->encrypted_key, secret_of(16), "invalid stored nonce: "},
      {"secret not base64", "@@@@", enc->encrypted_key, enc->nonce, "API_KEY_ENC_SECRET must be base64: "},
      {"secret of 31 bytes", secret_of(31), enc->encrypted_key, enc->nonce,
       "API_KEY_ENC_SECRET must decode to exactly 32 bytes"},
      {"secret of 33 bytes", secret_of(33), enc->encrypted_key, enc->nonce,
       "API_KEY_ENC_SECRET must decode to exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_api_key(c.secret, c.ct, c.nonce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
    // rfind with position 0 can match just at the start, which makes it a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
  }
  for (auto n : {31u, 33u}) {
    auto e = encrypt_api_key(secret_of(n), "k");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "API_KEY_ENC_SECRET must decode to exactly 32 bytes");
  }
  // A newline after the base64 is refused, not trimmed, so a secret read from a file must lose its
  // line end first.
  EXPECT_EQ(api_key_cipher("QUJD\n").error().rfind("API_KEY_ENC_SECRET must be base64: ", 0), 0u);
}

TEST(ApiKeyCipher, RefusesPlaintextThatIsNotUtf8) {
  const auto secret = secret_of(32);
  auto cipher = api_key_cipher(secret);
  ASSERT_TRUE(cipher);
  auto nonce = random_bytes(12);
  // Sealed by the cipher itself, so the tag is valid and the UTF-8 check is what refuses. The
  // explicit length of 3 covers 'o', 'k' and the bad byte at index 2, the index in the message.
  auto sealed = cipher->seal(nonce, std::string("ok\xff", 3));
  ASSERT_TRUE(sealed);
  auto r = decrypt_api_key(secret, base64_encode(*sealed), base64_encode(nonce));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decrypted api key is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(CloudToken, SealedFormIsNonceColonCiphertext) {
  const auto secret = secret_of(32);
  auto sealed = seal_cloud_token(secret, "cloud-bearer");
  ASSERT_TRUE(sealed);
  // Base64 has no colon in its alphabet, so the first one is the separator.
  auto colon = sealed->find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(base64_decode(sealed->substr(0, colon))->size(), 12u);
  EXPECT_EQ(open_cloud_token(secret, *sealed), "cloud-bearer");
  EXPECT_FALSE(open_cloud_token(secret_of(32), *sealed));
  // A text without a colon is refused, not handed back as if it were the token.
  EXPECT_FALSE(open_cloud_token(secret, "plain-token-from-before"));
}

}  // namespace
}  // namespace drelva
