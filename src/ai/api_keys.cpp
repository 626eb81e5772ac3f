#include "ai/api_keys.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "util/crypto.h"
#include "db/query.h"
#include "domain/state.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::ai {

namespace {
constexpr const char* kProviders[] = {"openai", "anthropic", "gemini"};
}

Result<ojson> list_api_keys(const AppState& st, std::string_view user_id) {
  auto conn = TRY(st.db->get());
  auto rows = TRY(db::query_all(conn.db(), "SELECT provider FROM user_api_keys WHERE user_id = $1",
                                [](const db::Row& r) { return r.text("provider"); }, user_id));
  ojson o = ojson::object();
  for (const char* p : kProviders) o[p] = std::find(rows.begin(), rows.end(), p) != rows.end();
  return o;
}

Result<ojson> store_api_key(const AppState& st, std::string_view user_id, std::string_view provider,
                            std::string& api_key) {
  struct Wipe {
    std::string& s;
    ~Wipe() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{api_key};
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders))
    return fail(AppError::bad_request("provider must be openai, anthropic, or gemini"));
  std::string_view key = trim_ws(api_key);
  if (key.empty()) return fail(AppError::bad_request("api_key is required"));
  auto sealed = TRY(encrypt_api_key(st.api_key_secret, key));
  std::string now = now_rfc3339();
  {
    auto conn = TRY(st.db->get());
    TRY(db::exec(conn.db(),
                 "INSERT INTO user_api_keys (user_id, provider, encrypted_key, nonce, created_at, updated_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT(user_id, provider) DO UPDATE SET "
                 "encrypted_key = excluded.encrypted_key, nonce = excluded.nonce, updated_at = excluded.updated_at",
                 user_id, provider, sealed.encrypted_key, sealed.nonce, now, now));
  }
  return list_api_keys(st, user_id);
}

Result<ojson> delete_api_key(const AppState& st, std::string_view user_id, std::string_view provider) {
  {
    auto conn = TRY(st.db->get());
    TRY(db::exec(conn.db(), "DELETE FROM user_api_keys WHERE user_id = $1 AND provider = $2", user_id, provider));
  }
  return list_api_keys(st, user_id);
}

}  // namespace drelva::ai
