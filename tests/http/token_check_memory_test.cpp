// A valid token is never told invalid for lack of memory: with OpenSSL's allocations failing
// (its own allocation hook, set before its first allocation), the token checks of the real
// server answer that they ran out of memory, and serve the same request once memory is back.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "util/crypto.h"
#include "util/ids.h"

namespace drelva::test {
namespace {

std::atomic<bool> openssl_memory_short{false};

void* openssl_malloc(std::size_t size, const char*, int) {
  return openssl_memory_short ? nullptr : std::malloc(size);
}
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
  return openssl_memory_short ? nullptr : std::realloc(block, size);
}
void openssl_free(void* block, const char*, int) { std::free(block); }

// Before main: OpenSSL takes its allocator only before its first allocation.
const bool hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

TEST(TokenCheckMemory, AValidTokenShortOfMemoryIsAnsweredAsThatNotAsInvalid) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before this file's static initialisation";
  TestServer srv;
  const std::string session = srv.guest_token();
  const std::string mcp = srv.post_json("/api/mcp/tokens", {{"name", "t"}}, session).json()["token"];
  const std::string list_tools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  struct Case {
    const char* what;
    std::string method, path, token, body;
    int status;               // with memory
    std::string short_error;  // the answer's "error" when OpenSSL's allocations fail
  };
  const Case cases[] = {
      {"a signed-in route", "GET", "/api/folders/tree", session, "", 200,
       "out of memory while handling GET /api/folders/tree"},
      // Signed with an empty signature, the new token would be refused at every later request.
      {"a sign-in", "POST", "/api/auth/guest", "", "{}", 200, "out of memory while handling POST /api/auth/guest"},
  };
  auto send = [&](const Case& c) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    return srv.request(c.method, c.path, c.body, headers);
  };
  auto rpc = [&] {
    return srv.request("POST", "/mcp", list_tools, {{"Authorization", "Bearer " + mcp}, {"Content-Type", "application/json"}});
  };
  // Each once with memory first: what OpenSSL sets up on first use is there.
  for (const auto& c : cases) ASSERT_EQ(send(c).status, c.status) << c.what;
  ASSERT_EQ(rpc().status, 200);

  for (const auto& c : cases) {
    openssl_memory_short = true;
    const auto refused = send(c);
    openssl_memory_short = false;
    EXPECT_EQ(refused.status, 500) << c.what << ": " << refused.body;
    EXPECT_EQ(refused.json()["error"], c.short_error) << c.what;
    EXPECT_EQ(send(c).status, c.status) << c.what << ", once memory is back";
  }
  {
    openssl_memory_short = true;
    const auto refused = rpc();
    openssl_memory_short = false;
    ASSERT_EQ(refused.status, 200) << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], -32603) << refused.body;
    EXPECT_EQ(refused.json()["error"]["message"], "out of memory while checking the token");
    EXPECT_TRUE(rpc().json().contains("result"));
  }
  // The token's own faults are still what gives 401.
  EXPECT_EQ(send({"", "GET", "/api/folders/tree", session + "x", "", 0, ""}).status, 401);
  EXPECT_EQ(srv.request("POST", "/mcp", list_tools, {{"Authorization", "Bearer " + mcp + "x"}}).status, 401);
}

// Short of memory, a digest or random bytes are memory running out: an empty digest would
// match another, and a failed random source ended the process.
TEST(TokenCheckMemory, DigestsAndRandomBytesShortOfMemoryThrow) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before this file's static initialisation";
  ASSERT_EQ(sha256_hex({"words"}).size(), 64u);
  // A thread's first random bytes set up its generator, which allocates.
  std::thread([] {
    openssl_memory_short = true;
    EXPECT_THROW(sha256_hex({"words"}), std::bad_alloc);
    EXPECT_THROW(random_bytes(16), std::bad_alloc);
    openssl_memory_short = false;
  }).join();
  EXPECT_EQ(random_bytes(16).size(), 16u);
}

}  // namespace
}  // namespace drelva::test
