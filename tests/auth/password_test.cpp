/*
 * Checks password hashing by round trips, by stored strings that must be refused, and against the
 * argon2 command line tool in both directions. The tool's hashes are fed to verify_password; the
 * other way, the salt is cut out of one of our hashes and given to the tool, whose output must
 * equal ours. Only that comparison needs the tool, and it is skipped when the binary is absent.
 */
#include "auth/password.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/process.h"
#include "util/base64.h"
#include "support/tool_skip.h"

namespace drelva {
namespace {

// Gives standard output without trailing newlines, so a printed hash can be verified as it is. A
// failed popen gives an empty string and the exit status is dropped, so callers check the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

constexpr const char* kArgon2 = "/usr/bin/argon2";

TEST(PasswordHashing, FormatSaltsAndVerification) {
  auto a = hash_password("correct horse");
  auto b = hash_password("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Unpadded base64 of 16 salt bytes takes 22 characters (128 bits at 6 each, rounded up), and of
  // 32 hash bytes 43.
  std::regex phc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(*a, phc)) << *a;
  EXPECT_TRUE(verify_password("correct horse", *a));
  EXPECT_TRUE(verify_password("correct horse", *b));
  EXPECT_FALSE(verify_password("correct horsf", *a));
  EXPECT_FALSE(verify_password("", *a));
  auto empty = hash_password("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_password("", *empty));
}

TEST(PasswordHashing, NonPhcStoredValuesNeverVerify) {
  // The last entry equals the password tried, so a plain text comparison would accept it. The
  // others include a bcrypt string, a wrong version, an unknown variant and an empty hash part.
  for (std::string stored : {std::string(""), std::string(db::kGuestPasswordMarker),
                             std::string("$2b$12$abcdefghijklmnopqrstuuP6F3y8XcJc7Yl2O3i1s3fQbwJ5f1e"),
                             std::string("$argon2id$v=18$m=19456,t=2,p=1$c29tZXNhbHQxMjM0$sk6uiFhuoD7BI8ZqF6FHDm5xoEyXz+XR61iomFJjszY"),
                             std::string("$argon2x$v=19$m=19456,t=2,p=1$c29tZXNhbHQxMjM0$sk6uiFhuoD7BI8ZqF6FHDm5xoEyXz+XR61iomFJjszY"),
                             std::string("$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQxMjM0$"),
                             std::string("password")}) {
    EXPECT_FALSE(verify_password("password", stored)) << stored;
    EXPECT_FALSE(verify_password("", stored)) << stored;
  }
}

TEST(PasswordHashing, InteroperatesWithTheArgon2Tool) {
  if (!std::filesystem::exists(kArgon2)) SKIP_WITHOUT_TOOL("argon2 tool is not installed");
  // A hash made by the tool with other parameters verifies here.
  std::string theirs = run(std::string("printf %s 'pass word' | ") + kArgon2 + " saltsaltsalt16b -id -t 3 -m 16 -p 4 -e");
  // The tool's -m is a power of two, so 16 means 65536 KiB.
  ASSERT_TRUE(theirs.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << theirs;
  EXPECT_TRUE(verify_password("pass word", theirs));
  EXPECT_FALSE(verify_password("pass wore", theirs));
  std::string argon2i = run(std::string("printf %s pw | ") + kArgon2 + " saltsaltsalt16b -i -t 2 -k 1024 -p 1 -e");
  EXPECT_TRUE(verify_password("pw", argon2i)) << argon2i;

  // A hash made here is what the tool computes from the same salt and parameters. The tool
  // takes the salt as an argument, which cannot hold a NUL byte; retry until a salt has none.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto ours = hash_password("s3cret");
    ASSERT_TRUE(ours);
    auto last = ours->rfind('$');
    auto prev = ours->rfind('$', last - 1);
    // The last '$' stands before the hash and the one before it ahead of the salt. The 22 salt
    // characters need two '=' to reach 24, a multiple of four.
    auto salt = base64_decode(ours->substr(prev + 1, last - prev - 1) + "==");
    ASSERT_TRUE(salt);
    if (std::find(salt->begin(), salt->end(), 0) != salt->end()) continue;
    test::TempDir dir;
    test::ChildProcess tool({kArgon2, std::string(salt->begin(), salt->end()), "-id", "-t", "2", "-k", "19456", "-p",
                             "1", "-l", "32", "-e"},
                            {}, dir.path());
    tool.write_stdin("s3cret");
    // Closing standard input ends the password; no newline is sent, as it would be hashed too.
    tool.close_stdin();
    ASSERT_TRUE(tool.wait());
    std::string out = tool.stdout_text();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, *ours);
    return;
  }
  ADD_FAILURE() << "no NUL-free salt in 50 hashes";
}

}  // namespace
}  // namespace drelva
