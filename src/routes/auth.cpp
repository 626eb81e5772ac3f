/*
 * Signs users in and out and issues their tokens, keeping a local session and a cloud session side
 * by side. Login tries the local password first: a match is answered at once while a detached
 * thread signs in to the cloud, and otherwise the cloud decides, if a base URL is set. Renewal and
 * logout find the user through the token's claims. The cloud tokens are shared between requests
 * and are read here under their mutex.
 */
#include "routes/auth.h"

#include <filesystem>
#include <thread>

#include "accounts/users.h"
#include "auth/password.h"
#include "auth/tokens.h"
#include "cloud/client.h"
#include "cloud/sessions.h"
#include "base/log.h"
#include "routes/cloud_auth.h"
#include "domain/state.h"
#include "util/text.h"
#include "domain/workspace_registry.h"

namespace drelva::routes {

namespace {

using accounts::kGuestName;

// LoginResponse: token, then username.
Result<http::Response> login_reply(const AppState& st, const std::string& user_id, const std::string& username,
                                   std::optional<std::int64_t> remember_days) {
  auto token = TRY(create_token(st.jwt_secret, user_id, username, remember_days));
  ojson o = ojson::object();
  o["token"] = token;
  o["username"] = username;
  return http::Response::json(o);
}



}  // namespace


// The texts are taken by value and moved into the thread, which can outlive the request; its copy
// of the shared pointer keeps the state alive until it ends.
void start_cloud_login(const std::shared_ptr<const AppState>& st, std::string user_id, std::string username,
                       std::string password, std::optional<std::int64_t> remember_days) {
  if (!st || !cloud::base_url(*st)) return;
  // The reply never waits for the cloud; the task only logs its outcome.
  std::thread([st, user_id = std::move(user_id), username = std::move(username), password = std::move(password),
               remember_days]() {
    // An exception that leaves a thread's function ends the whole process, so everything is caught
    // and logged here.
    try {
      cloud::cloud_login(*st, remember_days, user_id, username, password);
    } catch (const std::exception& e) {
      log::error(log::kSync, "cloud login task failed: {}", e.what());
    } catch (...) {
      log::error(log::kSync, "cloud login task failed");
    }
  }).detach();
}

void renew_cloud_session(const AppState& st, const std::string& user_id,
                         std::optional<std::int64_t> remember_days) {
  std::optional<std::string> cloud_token;
  {
    // Held just long enough to copy the token, so the network call below doesn't block other users
    // of the map.
    std::lock_guard lock(st.cloud_tokens_mutex);
    if (auto it = st.cloud_tokens.find(user_id); it != st.cloud_tokens.end()) cloud_token = it->second;
  }
  auto base = cloud::base_url(st);
  if (!cloud_token || !base) return;
  ojson body = ojson::object();
  body["remember_days"] = json_or_null(remember_days);
  auto reply = cloud::post_json(*base + "/auth/renew", body, cloud::CallOptions{*cloud_token, cloud::request_timeout()});
  std::optional<std::string> fresh;
  // A fresh token counts only if the status is a success and the body is a JSON object with a
  // string `token`. A success reply with {"token": 5} leaves fresh empty, and the current session
  // is kept.
  if (reply && cloud::is_success(reply->status)) {
    auto parsed = parse_ojson_strict(reply->body);
    if (parsed && parsed->is_object())
      if (auto it = parsed->find("token"); it != parsed->end() && it->is_string()) fresh = it->get<std::string>();
  }
  if (!fresh) {
    log::warn(log::kAuth, "couldn't renew the cloud session - keeping the current one");
    return;
  }
  // The old session goes first: both calls work by user_id, so signing out after the save would
  // hit the new session.
  cloud::sign_out_cloud(st, user_id);
  cloud::save_cloud_session(st, remember_days, user_id, *fresh);
}

void forget_cloud_session(const AppState& st, const std::string& user_id) { cloud::sign_out_cloud(st, user_id); }

Result<http::Response> login_handler(http::Ctx& ctx) {
  struct LoginRequest {
    std::string username, password;
    std::optional<std::int64_t> remember_days;
  };
  auto request = TRY(http::body<LoginRequest>(ctx.req, [](http::BodyReader& r) {
    LoginRequest b;
    b.username = r.req_string("username");
    b.password = r.req_string("password");
    b.remember_days = r.opt_i64("remember_days");
    return b;
  }));
  const AppState& st = ctx.st();

  // Only the login text is trimmed. The password is used exactly as sent, since spaces can be part
  // of it.
  std::string login_text(trim_ws(request.username));
  auto user = TRY(accounts::find_user_by_login(st, login_text, std::string_view(login_text)));

  if (user && verify_password(request.password, user->password_hash)) {
    // Hands on the stored username, which can differ from the text the user typed.
    start_cloud_login(ctx.state, user->id, user->username, request.password, request.remember_days);
    return login_reply(st, user->id, user->username, request.remember_days);
  }
  // Without a cloud, an unknown user and a wrong password get the same answer.
  if (!cloud::base_url(st)) return fail(AppError::unauthorized("invalid email or password"));
  // The cloud may know the account (created elsewhere, or its password changed there).
  ojson cloud_body = ojson::object();
  cloud_body["username"] = login_text;
  cloud_body["password"] = request.password;
  cloud_body["remember_days"] = json_or_null(request.remember_days);
  auto reply = cloud_auth_request(st, "/auth/login", cloud_body);
  // A known local user with a wrong password is told so, not that the cloud is down.
  if (!reply && user && reply.error().kind() == AppError::Kind::Relayed && reply.error().status() == 503)
    return fail(AppError::unauthorized("invalid email or password"));
  // The inner TRY returns a cloud error before any account is adopted. A 503 for a login with no
  // local user therefore reaches the caller unchanged.
  return http::Response::json(TRY(adopt_cloud_account(request.remember_days, st, TRY(std::move(reply)), request.password)));
}

Result<http::Response> guest_handler(http::Ctx& ctx) {
  auto remember_days = optional_remember_days(ctx.req);
  const AppState& st = ctx.st();
  auto guest_ids = TRY(accounts::user_ids_named(st, kGuestName));
  if (guest_ids.empty()) return fail(AppError::not_found("guest account not found"));
  // If several accounts have the guest name, the first id returned is used.
  return login_reply(st, guest_ids.front(), kGuestName, remember_days);
}

Result<http::Response> renew_handler(http::Ctx& ctx) {
  auto remember_days = TRY(http::body<std::optional<std::int64_t>>(
      ctx.req, [](http::BodyReader& r) { return r.opt_i64("remember_days"); }));
  const AppState& st = ctx.st();
  const Claims& claims = ctx.user();
  // Runs before the reply, so the caller waits for the cloud. It returns no result: a failed cloud
  // renewal still leads to a new local token.
  renew_cloud_session(st, claims.sub, remember_days);
  return login_reply(st, claims.sub, claims.username, remember_days);
}

Result<http::Response> logout_handler(http::Ctx& ctx) {
  const AppState& st = ctx.st();
  const Claims& claims = ctx.user();
  forget_cloud_session(st, claims.sub);

  ojson done = ojson::object();
  done["signed_out"] = true;
  // For a guest, only the session of the id in the token is dropped; the sweep by username below
  // is skipped.
  if (claims.username == kGuestName) return http::Response::json(done);

  // Other ids can share the username, so each one's cloud session is dropped. If the lookup fails,
  // this step is passed over and logout still succeeds.
  if (auto ids = accounts::user_ids_named(st, claims.username))
    for (const auto& id : *ids) forget_cloud_session(st, id);

  // The current workspace was handled above. The others are matched by username, not by the id
  // from this token.
  for (const auto& ws : all_workspace_ids(st.data_dir))
    if (ws != st.workspace_id) accounts::sign_out_of_cloud_in(st.data_dir, ws, claims.username);
  return http::Response::json(done);
}

}  // namespace drelva::routes
