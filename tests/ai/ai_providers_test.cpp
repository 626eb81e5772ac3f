// The request bodies are written by hand (a long history goes out on every turn): they must be the
// bytes the JSON library writes for the same document, whatever the text holds.
#include <gtest/gtest.h>

#include "ai/ai_providers.h"

namespace drelva::test {
namespace {

TEST(ProviderRequestBody, IsWhatTheJsonWriterMakesOfTheSameDocument) {
  const std::vector<std::string> texts = {
      "plain", "", "quote \" and backslash \\ and slash /", "lines\nand\ttabs\r\x08\x0c",
      std::string("nul \0 and \x01\x1f\x7f", 12), "accents é ü, CJK 漢字, emoji 🙂",
      "bad bytes \xff\xc3 and a lone \xed\xa0\x80 surrogate",
  };
  std::vector<ai::ProviderMessage> history;
  for (size_t i = 0; i < texts.size(); ++i) history.push_back({i % 2 ? "assistant" : "user", texts[i]});

  ojson messages = ojson::array(), contents = ojson::array();
  for (const auto& m : history) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
    contents.push_back({{"role", m.role == "assistant" ? "model" : "user"}, {"parts", ojson::array({{{"text", m.content}}})}});
  }
  const std::string model = "m \"x\" \xff";
  const std::pair<std::string, ojson> cases[] = {
      {"openai", {{"model", model}, {"messages", messages}}},
      {"anthropic", {{"model", model}, {"max_tokens", 4096}, {"messages", messages}}},
      {"gemini", {{"contents", contents}}},
  };
  for (const auto& [provider, document] : cases) {
    auto req = ai::provider_request(provider, "k", model, history);
    ASSERT_TRUE(req.has_value()) << provider;
    EXPECT_EQ(req->body, dump_json(document)) << provider;
    ASSERT_FALSE(req->headers.empty());
    EXPECT_EQ(req->headers.front(), (std::pair<std::string, std::string>{"content-type", "application/json"}));
  }
}

}  // namespace
}  // namespace drelva::test
