/*
 * Reconnects the signed-in user to the cloud after checking the password again against the local
 * account. The cloud login runs only once that check has passed, and the reply is then read from
 * the session state it may have changed.
 */
#include "routes/sync.h"

#include "accounts/users.h"
#include "auth/password.h"
#include "cloud/sessions.h"
#include "domain/state.h"

namespace drelva::routes {

Result<http::Response> sync_reconnect_handler(http::Ctx& ctx) {
  auto password =
      TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("password"); }));
  const AppState& st = ctx.st();
  const Claims& claims = ctx.user();

  auto user = TRY(accounts::find_user(st, claims.sub));
  // An absent account and a wrong password get the same answer; testing the user first also keeps
  // the hash from being read through an empty optional.
  if (!user || !verify_password(password, user->password_hash))
    return fail(AppError::unauthorized("invalid password"));

  // The token obtained here is not remembered across restarts.
  cloud::cloud_login(st, std::nullopt, user->id, user->username, password);

  ojson o = ojson::object();
  // Asked after the login attempt, so a request with the right password can still succeed with
  // `connected` false.
  o["connected"] = cloud::cloud_token_of(st, claims.sub).has_value();
  return http::Response::json(o);
}

}  // namespace drelva::routes
