/*
 * Keeps cloud tokens for local users in a shared map guarded by a mutex, with remembered ones also
 * stored in the database. Login posts the credentials, checks the reply step by step and hands the
 * token to the save function, which fills the map before touching the database. Lookups read the
 * map alone.
 */
#include "cloud/sessions.h"

#include <chrono>

#include "cloud/client.h"
#include "db/query.h"
#include "base/log.h"
#include "net/http_status.h"
#include "domain/state.h"
#include "util/time.h"

namespace drelva::cloud {

void save_cloud_session(const AppState& st, std::optional<std::int64_t> remember_days, const std::string& user_id,
                        const std::string& token) {
  {
    // The inner block releases the mutex before the database work, so a slow write does not hold
    // up other users' lookups.
    std::lock_guard lock(st.cloud_tokens_mutex);
    st.cloud_tokens[user_id] = token;
  }
  // Other sign-ins stop here, leaving their token in memory only.
  if (!remember_days || (*remember_days != 7 && *remember_days != 30)) return;
  // Seven days become 168 hours, counted from this machine's clock.
  auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * *remember_days);
  auto expires_at = format_time(expires);
  auto conn = st.db->get();
  // From here on a failure costs only persistence: the token is already in the map and stays
  // usable while the process runs.
  if (!conn) {
    log::warn(log::kSync, "couldn't save cloud session: {}", conn.error().message());
    return;
  }
  auto r = store_cloud_session(conn->db(), st.api_key_secret, user_id, token, expires_at);
  if (!r) log::warn(log::kSync, "couldn't save cloud session: {}", r.error().message());
}

void sign_out_cloud(const AppState& st, const std::string& user_id) {
  {
    // Memory is cleared first, so the token stops being found even when no database connection can
    // be had.
    std::lock_guard lock(st.cloud_tokens_mutex);
    st.cloud_tokens.erase(user_id);
  }
  auto conn = st.db->get();
  if (!conn) return;
  (void)db::exec(conn->db(), "DELETE FROM cloud_sessions WHERE user_id = $1", user_id);
}

std::optional<std::string> cloud_token_of(const AppState& st, const std::string& user_id) {
  std::lock_guard lock(st.cloud_tokens_mutex);
  auto it = st.cloud_tokens.find(user_id);
  if (it == st.cloud_tokens.end()) return std::nullopt;
  // The token is copied out while the lock is held, so the caller's string survives a later erase
  // or replacement.
  return it->second;
}

void cloud_login(const AppState& st, std::optional<std::int64_t> remember_days, const std::string& user_id,
                 const std::string& username, const std::string& password) {
  auto base = base_url(st);
  if (!base) return;
  ojson body = ojson::object();
  body["username"] = username;
  body["password"] = password;
  // An absent choice is sent as an explicit null, so the key is present in every request.
  body["remember_days"] = remember_days ? ojson(*remember_days) : ojson(nullptr);
  auto reply = post_json(*base + "/auth/login", body, CallOptions{std::nullopt, request_timeout()});
  if (!reply) {
    log::warn(log::kSync, "couldn't reach cloud server: {}", reply.error());
    return;
  }
  if (!is_success(reply->status)) {
    auto phrase = reason_phrase(static_cast<int>(reply->status));
    std::string status = std::to_string(reply->status);
    // The log then shows, for example, "401 Unauthorized", or the bare number when no phrase is
    // known.
    if (!phrase.empty()) status.append(" ").append(phrase);
    log::info(log::kSync, "cloud login failed ({}) for local user {} - sync stays unavailable until next login",
              status, user_id);
    return;
  }
  auto parsed = parse_ojson_strict(reply->body);
  if (!parsed) {
    log::warn(log::kSync, "cloud login response wasn't valid JSON: {}", parsed.error().message);
    return;
  }
  // The order matters: the object test comes first because indexing another JSON type by key
  // throws, and the presence test keeps the lookup from inserting a null entry.
  if (!parsed->is_object() || !parsed->contains("token") || !(*parsed)["token"].is_string()) {
    log::warn(log::kSync, "cloud login response had no token");
    return;
  }
  save_cloud_session(st, remember_days, user_id, (*parsed)["token"].get<std::string>());
  log::info(log::kSync, "connected to cloud server for local user {}", user_id);
}

}  // namespace drelva::cloud
