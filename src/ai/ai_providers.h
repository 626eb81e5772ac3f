#pragma once
// One chat turn as one non-streamed request to a language model. In mode "byok" the user's
// stored key for the session's provider is decrypted and one of three cloud APIs is called
// (OpenAI chat completions, Anthropic Messages, Gemini generateContent); mode "local" is the
// managed local model server's branch.
//
// Every failure is a plain English text in an AppError::bad_request (the send route answers 400
// with it). The request builders and reply readers are public so tests can hold them against the
// providers' own SDKs. A key never reaches a log line or a failure text, and no failure text
// quotes a request URL.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace drelva {
struct AppState;
}

namespace drelva::ai {

struct ProviderMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const ProviderMessage&) const = default;
};

inline constexpr const char* kOpenAiDefaultModel = "gpt-4o-mini";
inline constexpr const char* kAnthropicDefaultModel = "claude-sonnet-5";
inline constexpr const char* kGeminiDefaultModel = "gemini-flash-latest";
inline constexpr const char* kLocalDefaultModel = "llama3.2:3b";

// Base addresses (settings; the provider's path is appended, so a base may carry a prefix).
std::string openai_base_url();     // DRELVA_OPENAI_BASE_URL, default https://api.openai.com/v1
std::string anthropic_base_url();  // DRELVA_ANTHROPIC_BASE_URL, default https://api.anthropic.com
std::string gemini_base_url();     // DRELVA_GEMINI_BASE_URL, default https://generativelanguage.googleapis.com

// The request of one provider ("openai", "anthropic", "gemini") for the history, without limits.
// nullopt for any other provider.
std::optional<net::Request> provider_request(std::string_view provider, std::string_view key, std::string_view model,
                                             const std::vector<ProviderMessage>& history);
// The answer in a 2xx reply body, or the failure text ("failed to parse provider response: ...",
// "provider returned no choices", "provider returned no content").
Result<std::string> read_provider_reply(std::string_view provider, std::string_view body);

// The model's answer for the history (oldest first, the new user message last), as the model
// sent it. `stop` ends a wait early (shutdown).
Result<std::string> generate_reply(const AppState& st, std::string_view user_id, std::string_view mode,
                                   const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                   const std::vector<ProviderMessage>& history, std::stop_token stop = {});

}  // namespace drelva::ai
