/*
 * Keeps one encrypted key per user and provider in user_api_keys, and decrypts it when a chat turn
 * needs it. Storing and deleting both end by reading the table again, so their answer is the state
 * after the change. The secret in AppState both seals and opens the keys, so changing it makes the
 * stored rows unreadable. Loading turns its failures into bad requests, while the other operations
 * pass database errors on unchanged.
 */
#include "ai/api_keys.h"

#include <algorithm>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/log.h"
#include "util/crypto.h"
#include "db/query.h"
#include "domain/state.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::ai {

namespace {
// Both the names a store accepts and the fields of the list; a name added here also needs its
// display form in provider_name, or messages show it raw.
constexpr const char* kProviders[] = {"openai", "anthropic", "gemini"};

std::string_view provider_name(std::string_view provider) {
  if (provider == "openai") return "OpenAI";
  if (provider == "anthropic") return "Anthropic";
  if (provider == "gemini") return "Gemini";
  return provider;
}
}  // namespace

Result<ojson> list_api_keys(const AppState& st, std::string_view user_id) {
  auto conn = TRY(st.db->get());
  auto rows = TRY(db::query_all(conn.db(), "SELECT provider FROM user_api_keys WHERE user_id = $1",
                                [](const db::Row& r) { return r.text("provider"); }, user_id));
  ojson o = ojson::object();
  // Every known provider gets a field, and rows with other names are ignored: a lone "gemini" row
  // gives openai false, anthropic false, gemini true.
  for (const char* p : kProviders) o[p] = std::find(rows.begin(), rows.end(), p) != rows.end();
  return o;
}

Result<ojson> store_api_key(const AppState& st, std::string_view user_id, std::string_view provider,
                            std::string& api_key) {
  // Declared ahead of the checks so that the caller's string is overwritten on every return,
  // refusals included. The string keeps its length but no longer holds the key.
  struct Wipe {
    std::string& s;
    ~Wipe() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{api_key};
  // The match is exact, so "OpenAI" is refused.
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders))
    return fail(AppError::bad_request("provider must be openai, anthropic, or gemini"));
  // A view into api_key, valid here because the wipe runs only on return.
  std::string_view key = trim_ws(api_key);
  if (key.empty()) return fail(AppError::bad_request("api_key is required"));
  auto sealed = TRY(encrypt_api_key(st.api_key_secret, key));
  std::string now = now_rfc3339();
  {
    auto conn = TRY(st.db->get());
    // Ciphertext and nonce are replaced together, since one opens only with the other.
    TRY(db::exec(conn.db(),
                 "INSERT INTO user_api_keys (user_id, provider, encrypted_key, nonce, created_at, updated_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(user_id, provider) DO UPDATE SET "
                 "encrypted_key = excluded.encrypted_key, nonce = excluded.nonce, updated_at = excluded.updated_at",
                 user_id, provider, sealed.encrypted_key, sealed.nonce, now, now));
  }
  return list_api_keys(st, user_id);
}

Result<std::string> load_api_key(const AppState& st, std::string_view user_id, std::string_view provider) {
  // The lambda catches what TRY returns, so a pool or query error can be reworded below; it also
  // gives the connection back before decryption.
  auto loaded = [&]() -> Result<std::optional<std::pair<std::string, std::string>>> {
    auto conn = TRY(st.db->get());
    return db::query_opt(
        conn.db(), "SELECT encrypted_key, nonce FROM user_api_keys WHERE user_id = $1 AND provider = $2",
        [](const db::Row& r) { return std::pair{r.text("encrypted_key"), r.text("nonce")}; }, user_id, provider);
  }();
  if (!loaded) return fail(AppError::bad_request(loaded.error().debug_string()));
  if (!*loaded)
    return fail(AppError::bad_request(fmt::format("no {} API key configured - add one to use this mode", provider)));
  auto key = decrypt_api_key(st.api_key_secret, (*loaded)->first, (*loaded)->second);
  // An unusable installation secret is the installation's fault, not the stored key's.
  if (!key && !api_key_cipher(st.api_key_secret)) return fail(AppError::bad_request(key.error().debug_string()));
  if (!key) {
    // The cause stays in the log; the user can only enter the key again.
    log::warn(log::kRoutes, "the stored {} key of user {} doesn't decrypt: {}", provider, user_id,
              key.error().message());
    return fail(AppError::bad_request(fmt::format(
        "The saved {} key can't be read on this computer - enter it again in the settings", provider_name(provider))));
  }
  return std::move(*key);
}

Result<ojson> delete_api_key(const AppState& st, std::string_view user_id, std::string_view provider) {
  {
    // The inner block returns this connection before list_api_keys takes its own. An unknown
    // provider deletes nothing and still gets the list.
    auto conn = TRY(st.db->get());
    TRY(db::exec(conn.db(), "DELETE FROM user_api_keys WHERE user_id = $1 AND provider = $2", user_id, provider));
  }
  return list_api_keys(st, user_id);
}

}  // namespace drelva::ai
