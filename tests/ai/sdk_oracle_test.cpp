// The providers' official SDKs as oracles: pointed at the fake provider they must read its
// replies, and for the same history they must send the same path and JSON body as our client.
// Skipped when node or the oracle's node_modules are missing.
#include <filesystem>

#include <gtest/gtest.h>

#include "ai/ai_providers.h"
#include "support/fake_provider.h"
#include "support/process.h"

namespace drelva::test {
namespace {

namespace fs = std::filesystem;
const fs::path kOracleDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "ai-sdks";

// A skip in SetUp keeps the test body from running, so the test can dereference node_ without
// checking it.
class ProviderSdkOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pkg : {"openai", "@anthropic-ai/sdk", "@google/genai"})
      if (!fs::exists(kOracleDir / "node_modules" / pkg / "package.json"))
        GTEST_SKIP() << "provider SDK oracles not installed (run scripts/oracles.d/ai-sdks.sh)";
    node_ = find_on_path("node");
    if (!node_) GTEST_SKIP() << "node is not available";
  }

  // What the SDK read from the fake's reply.
  std::string sdk_answer(const std::string& provider, const std::string& model,
                         const std::vector<ai::ProviderMessage>& history) {
    // The whole request goes to the script as one JSON argument, so quotes and newlines in the
    // history need no shell escaping. The key must stay equal to the one the test gives
    // provider_request, because the Gemini headers are compared.
    ojson args = {{"provider", provider}, {"base", fake.base_url()}, {"key", "sk-oracle"}, {"model", model}};
    args["history"] = ojson::array();
    for (const auto& m : history) args["history"].push_back({{"role", m.role}, {"content", m.content}});
    TempDir dir;
    ChildProcess child({node_->string(), (kOracleDir / "check.mjs").string(), args.dump()}, {}, kOracleDir);
    auto status = child.wait(std::chrono::seconds(60));
    // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which a function
    // returning a string cannot do. After a timeout the code still goes on to the parse below.
    EXPECT_TRUE(status.has_value()) << "oracle timed out";
    try {
      return ojson::parse(child.stdout_text())["answer"];
    } catch (const std::exception&) {
      ADD_FAILURE() << "oracle printed no answer: " << child.stdout_text() << child.stderr_text();
      return "";
    }
  }

  FakeProvider fake;
  std::optional<fs::path> node_;
};

TEST_F(ProviderSdkOracle, SdksReadOurFakeAndSendWhatWeSend) {
  const std::vector<ai::ProviderMessage> history = {
      {"user", "Hi there"}, {"assistant", "Hello! How can I help?"}, {"user", "Tell me \"more\"\nplease"}};
  struct Case {
    std::string provider, model;
  };
  for (const Case& c : {Case{"openai", "gpt-4o-mini"}, Case{"anthropic", "claude-sonnet-5"},
                        Case{"gemini", "gemini-flash-latest"}}) {
    SCOPED_TRACE(c.provider);
    fake.set_answer("Answer for " + c.provider);
    // One fake serves the three providers and its log keeps growing, so the index is taken before
    // the SDK runs: 0, then 2, then 4. The SDK's request must land there and ours right after it.
    size_t before = fake.requests().size();
    EXPECT_EQ(sdk_answer(c.provider, c.model, history), "Answer for " + c.provider);

    auto ours = ai::provider_request(c.provider, "sk-oracle", c.model, history);
    ASSERT_TRUE(ours.has_value());
    auto reply = net::send(*ours);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto answer = ai::read_provider_reply(c.provider, reply->body);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "Answer for " + c.provider);

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& sdk = reqs[before];
    const auto& we = reqs[before + 1];
    // The query string is left out of the comparison; without a '?' find gives npos and substr
    // keeps the whole target.
    auto path = [](const std::string& t) { return t.substr(0, t.find('?')); };
    EXPECT_EQ(path(sdk.target), path(we.target));
    // Parsed bodies are compared, so spacing does not matter; the raw texts are printed on a
    // mismatch.
    EXPECT_EQ(json::parse(sdk.body), json::parse(we.body)) << sdk.body << "\n" << we.body;
    EXPECT_EQ(sdk.method, we.method);
    if (c.provider == "gemini") {
      EXPECT_EQ(sdk.headers.at("x-goog-api-key"), we.headers.at("x-goog-api-key"));
    }
  }
}

}  // namespace
}  // namespace drelva::test
