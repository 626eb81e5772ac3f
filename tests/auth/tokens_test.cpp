/*
 * Tests session tokens from three sides: lifetimes and exact bytes of what we issue, the refusals
 * of verification, and exchange with PyJWT. Tokens that our own encoder would not produce are
 * built with forge_token from raw header and claims text, so each refusal can change one detail of
 * an otherwise good token. Boundary cases pass a fixed time to verify_token_at, while the tests
 * that go through create_token and verify_token run on the real clock.
 */
#include "auth/tokens.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/token_forge.h"
#include "util/base64.h"
#include "util/time.h"
#include "support/tool_skip.h"

namespace drelva {
namespace {

using test::forge_token;

constexpr const char* kSecret = "unit-test-secret";
constexpr const char* kHeader = R"({"typ":"JWT","alg":"HS256"})";

// `extra` is pasted in unescaped just before the closing brace, so it has to start with a comma.
// The member order matters: the exact bytes test compares this text with the encoder's.
std::string claims_json(std::int64_t exp, const std::string& extra = "") {
  return R"({"sub":"u-1","username":"alice","exp":)" + std::to_string(exp) + extra + "}";
}

TEST(SessionTokens, DurationAndExpiry) {
  struct Case {
    std::optional<std::int64_t> days;
    // Only 7 and 30 days are honoured (7 * 86400 = 604800). Other values, or none, fall back to
    // one day; 365 is not cut down to 30.
    std::int64_t seconds;
  } cases[] = {{7, 604800}, {30, 2592000}, {std::nullopt, 86400}, {0, 86400}, {1, 86400}, {14, 86400}, {365, 86400}};
  for (const auto& c : cases) {
    EXPECT_EQ(session_duration(c.days).count(), c.seconds);
    std::int64_t before = unix_now();
    auto token = create_token(kSecret, "u-1", "alice", c.days);
    ASSERT_TRUE(token);
    auto claims = verify_token(*token, kSecret);
    ASSERT_TRUE(claims);
    // The clock may tick while the token is made, so the expiry is bounded by readings taken
    // before and after.
    EXPECT_GE(claims->exp, before + c.seconds);
    EXPECT_LE(claims->exp, unix_now() + c.seconds);
  }
}

TEST(SessionTokens, ExactBytes) {
  // This expiry lies in the past, which does not matter here because the token is only encoded and
  // never verified.
  std::string t = encode_token(kSecret, Claims{"u-1", "alice", 1700000000});
  auto first = t.substr(0, t.find('.'));
  EXPECT_EQ(first, "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
  auto second = t.substr(first.size() + 1, t.rfind('.') - first.size() - 1);
  EXPECT_EQ(*base64url_decode(second), R"({"sub":"u-1","username":"alice","exp":1700000000})");
  EXPECT_EQ(t, forge_token(kHeader, claims_json(1700000000), kSecret));
  EXPECT_EQ(t.find('='), std::string::npos);
}

TEST(SessionTokens, VerificationRefusals) {
  const std::int64_t now = 1'800'000'000;
  auto ok = [&](const std::string& t) { return verify_token_at(t, kSecret, now).has_value(); };

  // Expiry has 60 seconds of leeway, inclusive: a token that ended 60 seconds ago passes and one
  // that ended 61 seconds ago does not.
  EXPECT_TRUE(ok(forge_token(kHeader, claims_json(now - 59), kSecret)));
  EXPECT_TRUE(ok(forge_token(kHeader, claims_json(now - 60), kSecret)));
  EXPECT_FALSE(ok(forge_token(kHeader, claims_json(now - 61), kSecret)));
  // Extra members are ignored, and the header's member order does not matter.
  auto extra = verify_token_at(forge_token(R"({"alg":"HS256","typ":"JWT"})", claims_json(now, R"(,"iat":1)"), kSecret),
                               kSecret, now);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->sub, "u-1");
  EXPECT_EQ(extra->username, "alice");

  std::string good = forge_token(kHeader, claims_json(now + 100), kSecret);
  std::string tampered = good;
  // The replacement is chosen to differ from the present last character, so the signature text is
  // sure to change.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // Where a case carries a usable expiry it lies after `now`, so lateness cannot be the reason for
  // the refusal. Even 1.9e9 is later than 1,800,000,000 and is refused for its number form. The
  // "none" algorithm is tried both with a signature and with an empty one.
  const std::string refused[] = {
      forge_token(kHeader, claims_json(now + 100), "another-secret"),
      forge_token(R"({"typ":"JWT","alg":"HS512"})", claims_json(now + 100), kSecret),
      forge_token(R"({"typ":"JWT","alg":"none"})", claims_json(now + 100), kSecret),
      base64url_encode(R"({"typ":"JWT","alg":"none"})") + "." + base64url_encode(claims_json(now + 100)) + ".",
      forge_token(R"({"typ":"JWT","alg":"HS256","alg":"HS256"})", claims_json(now + 100), kSecret),
      forge_token(R"({"typ":"JWT"})", claims_json(now + 100), kSecret),
      forge_token(kHeader, R"({"sub":"u-1","exp":)" + std::to_string(now + 100) + "}", kSecret),
      forge_token(kHeader, R"({"sub":"u-1","username":"alice"})", kSecret),
      forge_token(kHeader, R"({"sub":1,"username":"alice","exp":)" + std::to_string(now + 100) + "}", kSecret),
      forge_token(kHeader, R"({"sub":"u-1","username":"alice","exp":")" + std::to_string(now + 100) + "\"}", kSecret),
      forge_token(kHeader, R"({"sub":"u-1","username":"alice","exp":1.9e9})", kSecret),
      forge_token(kHeader, claims_json(now + 100, R"(,"sub":"u-2")"), kSecret),  // duplicated claim
      forge_token(kHeader, "[1]", kSecret),
      forge_token(kHeader, "not json", kSecret),
      tampered,
      good + ".x",
      good.substr(0, good.rfind('.')),
      "",
      "abc",
      " " + good,
  };
  for (const auto& t : refused) {
    auto r = verify_token_at(t, kSecret, now);
    ASSERT_FALSE(r) << t;
    // The same error is required for each refusal, so a caller cannot tell which check failed.
    EXPECT_EQ(r.error(), AppError::unauthorized("invalid or expired token")) << t;
  }
}

// Trailing newlines are kept, so expected texts end in "\n". A command that cannot start gives an
// empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

constexpr const char* kPython = "/usr/bin/python3";

// Importing the module proves more than finding the interpreter, since Python may be installed
// without it.
bool have_pyjwt() {
  return std::filesystem::exists(kPython) && run(std::string(kPython) + " -c 'import jwt; print(1)' 2>/dev/null") == "1\n";
}

TEST(SessionTokens, InteroperateWithPyJwt) {
  if (!have_pyjwt()) SKIP_WITHOUT_TOOL("python3-jwt is not installed");
  auto token = create_token(kSecret, "5d3c-user", "bob", 7);
  ASSERT_TRUE(token);
  // The token and secret go into the shell command unquoted, which works because base64url text,
  // dots and this secret hold no shell characters. The compact separators and Python's kept member
  // order let the output be compared as exact text.
  std::string decoded = run(std::string(kPython) +
                            " -c 'import jwt,sys,json; print(json.dumps(jwt.decode(sys.argv[1], sys.argv[2], "
                            "algorithms=[\"HS256\"]), separators=(\",\",\":\")))' " +
                            *token + " " + kSecret);
  // create_token took its expiry from the clock, so the expected value is read back from the
  // token.
  auto claims = verify_token(*token, kSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(decoded, R"({"sub":"5d3c-user","username":"bob","exp":)" + std::to_string(claims->exp) + "}\n");

  // Default separators put a space after each colon and comma here, unlike the compact claims
  // above.
  std::string header = run(std::string(kPython) + " -c 'import jwt,sys,json; print(json.dumps(jwt.get_unverified_header(sys.argv[1])))' " + *token);
  EXPECT_EQ(header, "{\"typ\": \"JWT\", \"alg\": \"HS256\"}\n");

  std::int64_t exp = unix_now() + 3600;
  // print adds a newline, which has to be stripped before the token is verified.
  std::string theirs = run(std::string(kPython) +
                           " -c 'import jwt,sys; print(jwt.encode({\"sub\":\"x-9\",\"username\":\"carol\",\"exp\":int(sys.argv[2])}, "
                           "sys.argv[1], algorithm=\"HS256\"))' " +
                           kSecret + " " + std::to_string(exp));
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
  auto c = verify_token(theirs, kSecret);
  ASSERT_TRUE(c) << theirs;
  EXPECT_EQ(c->sub, "x-9");
  EXPECT_EQ(c->username, "carol");
  EXPECT_EQ(c->exp, exp);
}

}  // namespace
}  // namespace drelva
