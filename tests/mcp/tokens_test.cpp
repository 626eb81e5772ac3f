#include "mcp/tokens.h"

#include <gtest/gtest.h>

namespace drelva::mcp {
namespace {

TEST(McpToken, ShapeAndHash) {
  for (int i = 0; i < 50; ++i) {
    std::string t = generate_mcp_token();
    ASSERT_EQ(t.size(), 47u);
    EXPECT_TRUE(t.starts_with("drl_"));
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos)
        << t;
  }
  EXPECT_NE(generate_mcp_token(), generate_mcp_token());
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mcp_url(0), "http://127.0.0.1:4000/mcp");
  EXPECT_EQ(mcp_url(4321), "http://127.0.0.1:4321/mcp");
}

}  // namespace
}  // namespace drelva::mcp
