#pragma once
// Each user's own provider keys, stored only as AES-256-GCM ciphertext with a fresh nonce per
// store (crypto.h). No operation gives a key back: callers learn only which providers have one.
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::ai {

// {openai, anthropic, gemini}: true where the user has a stored key.
Result<ojson> list_api_keys(const AppState& st, std::string_view user_id);
// Stores the trimmed key (a replaced key keeps its first created_at); then the list.
Result<ojson> store_api_key(const AppState& st, std::string_view user_id, std::string_view provider,
                            std::string& api_key);
// The user's stored key for the provider, decrypted. No key: "no {provider} API key configured -
// add one to use this mode"; a key this installation's secret no longer opens (a data folder
// restored without its configuration folder): "The saved OpenAI key can't be read on this
// computer - enter it again in the settings", the provider's name in place. Both are bad
// requests, as a provider's failure is.
Result<std::string> load_api_key(const AppState& st, std::string_view user_id, std::string_view provider);
// Removes the user's key for the provider text as given; then the list.
Result<ojson> delete_api_key(const AppState& st, std::string_view user_id, std::string_view provider);

}  // namespace drelva::ai
