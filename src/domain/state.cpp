#include "domain/state.h"

#include <vector>

#include "desktop/backend.h"
#include "util/crypto.h"
#include "db/open.h"
#include "db/query.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/secrets.h"
#include "util/time.h"
#include "desktop/workspaces.h"

namespace drelva {

std::map<std::string, std::string> load_cloud_sessions(SQLite::Database& db, std::string_view api_key_secret) {
  std::map<std::string, std::string> out;
  struct Stored {
    std::string user_id, token;
  };
  auto rows = db::query_all<Stored>(db, "SELECT user_id, token FROM cloud_sessions",
                                    [](const db::Row& r) { return Stored{r.text("user_id"), r.text("token")}; });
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
  for (const auto& user : undecryptable) {
    (void)db::exec(db, "DELETE FROM cloud_sessions WHERE user_id = $1", user);
  }
  if (!undecryptable.empty())
    log::info(log::kState, "dropped {} stored cloud session(s) that could not be decrypted", undecryptable.size());
  return out;
}

Status store_cloud_session(SQLite::Database& db, std::string_view api_key_secret, std::string_view user_id,
                           std::string_view token, std::string_view expires_at) {
  auto sealed = TRY(seal_cloud_token(api_key_secret, token));
  TRY(db::exec(db,
               "INSERT INTO cloud_sessions (user_id, token, expires_at) VALUES ($1, $2, $3) "
               "ON CONFLICT(user_id) DO UPDATE SET token = excluded.token, expires_at = excluded.expires_at",
               user_id, sealed, expires_at));
  return {};
}

Result<std::shared_ptr<AppState>> build_workspace_state(const Backend& backend, std::string_view workspace_id,
                                                        bool demo) {
  auto path = TRY(workspace_db_path(backend.data_dir, workspace_id));
  auto pool = TRY(db::open_workspace_db(path));

  auto state = std::make_shared<AppState>();
  state->workspace_id = std::string(workspace_id);
  state->demo = demo;
  state->data_dir = backend.data_dir;
  state->ollama_dir = backend.ollama_dir;
  state->db = pool;
  state->cloud_base_url = backend.sync_config.cloud_base_url;
  if (state->cloud_base_url)
    log::info(log::kState, "cloud sync enabled ({})", *state->cloud_base_url);
  else
    log::info(log::kState, "cloud sync disabled (no cloud_base_url configured in sync.toml)");
  if (backend.secrets) {
    state->jwt_secret = backend.secrets->jwt_secret;
    state->api_key_secret = backend.secrets->api_key_secret;
  }
  state->ollama_process = backend.ollama_process;
  state->dictation = backend.dictation;
  state->port = backend.bound_port.load();

  if (auto conn = state->db->get()) {
    (void)db::exec(conn->db(), "DELETE FROM cloud_sessions WHERE expires_at <= $1", now_rfc3339());
    state->cloud_tokens = load_cloud_sessions(conn->db(), state->api_key_secret);
  } else {
    log::warn(log::kState, "could not load cloud sessions: {}", conn.error().message());
  }
  return state;
}

}  // namespace drelva
