/*
 * Keeps cloud tokens in `cloud_sessions` in sealed form: storing seals the token and upserts the
 * user's single row, loading opens the rows into a map from user id to plain token. Both need the
 * same `api_key_secret`, since a row that does not open under it is deleted on load.
 */
#include "domain/state.h"

#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/query.h"
#include "util/crypto.h"

namespace drelva {

std::map<std::string, std::string> load_cloud_sessions(SQLite::Database& db, std::string_view api_key_secret) {
  std::map<std::string, std::string> out;
  struct Stored {
    std::string user_id, token;
  };
  auto rows = db::query_all<Stored>(db, "SELECT user_id, token FROM cloud_sessions",
                                    [](const db::Row& r) { return Stored{r.text("user_id"), r.text("token")}; });
  // A failed read gives an empty map and deletes nothing, so the rows remain for a later load.
  if (!rows) {
    log::warn(log::kState, "could not load cloud sessions: {}", rows.error().message());
    return out;
  }
  std::vector<std::string> undecryptable;
  for (auto& s : *rows) {
    auto token = open_cloud_token(api_key_secret, s.token);
    if (token) out.emplace(std::move(s.user_id), std::move(*token));
    else undecryptable.push_back(std::move(s.user_id));
  }
  // A delete that fails is ignored; that row is simply tried again at the next load.
  for (const auto& user : undecryptable) {
    (void)db::exec(db, "DELETE FROM cloud_sessions WHERE user_id = $1", user);
  }
  if (!undecryptable.empty())
    log::info(log::kState, "dropped {} stored cloud session(s) that could not be decrypted", undecryptable.size());
  return out;
}

Status store_cloud_session(SQLite::Database& db, std::string_view api_key_secret, std::string_view user_id,
                           std::string_view token, std::string_view expires_at) {
  // Sealing comes first, so its failure returns before the user's existing row is touched.
  auto sealed = TRY(seal_cloud_token(api_key_secret, token));
  TRY(db::exec(db,
               "INSERT INTO cloud_sessions (user_id, token, expires_at) VALUES ($1, $2, $3) "
               "ON CONFLICT(user_id) DO UPDATE SET token = excluded.token, expires_at = excluded.expires_at",
               user_id, sealed, expires_at));
  return {};
}

}  // namespace drelva
