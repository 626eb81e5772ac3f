#pragma once
// Tests that need an outside tool (a browser, node with an oracle package, argon2, python3-jwt)
// skip themselves where it is missing, except under CI (the CI variable set, as .ci/run sets
// it): there the missing tool fails the test, so a green run never hides a test that did not
// run.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace drelva::test {

inline bool missing_tools_fail() {
  const char* v = std::getenv("CI");
  if (!v) return false;
  std::string_view s = v;
  return !s.empty() && s != "0" && s != "false";
}

}  // namespace drelva::test

// SKIP_WITHOUT_TOOL("node is not available"): skips, or fails under CI. Returns from the
// calling test body or SetUp.
#define SKIP_WITHOUT_TOOL(message)                                                     \
  do {                                                                                 \
    if (::drelva::test::missing_tools_fail())                                          \
      GTEST_FAIL() << (message) << " (CI is set: a missing tool fails the test)";      \
    else                                                                               \
      GTEST_SKIP() << (message);                                                       \
  } while (0)
