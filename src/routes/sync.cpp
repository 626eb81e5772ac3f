#include "routes/sync.h"

#include "auth/password.h"
#include "cloud/sessions.h"
#include "db/query.h"
#include "records.h"
#include "state.h"

namespace drelva::routes {

Result<http::Response> sync_reconnect_handler(http::Ctx& ctx) {
  auto password =
      TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("password"); }));
  const AppState& st = ctx.st();
  const Claims& claims = ctx.user();

  auto conn = TRY(st.db->get());
  auto user = TRY(db::query_opt<User>(conn.db(), "SELECT * FROM users WHERE id = $1", read_user, claims.sub));
  if (!user || !verify_password(password, user->password_hash))
    return fail(AppError::unauthorized("invalid password"));

  // The token obtained here is not remembered across restarts.
  cloud::cloud_login(st, std::nullopt, user->id, user->username, password);

  ojson o = ojson::object();
  o["connected"] = cloud::cloud_token_of(st, claims.sub).has_value();
  return http::Response::json(o);
}

}  // namespace drelva::routes
