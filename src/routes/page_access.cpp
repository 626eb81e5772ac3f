/*
 * Reads and changes who may use a page. The four grant and revoke handlers differ only in the kind
 * of grantee and the path parameter that names it, so they share two helpers; the caller's id goes
 * along with each request for the domain rules.
 */
#include "routes/page_access.h"

#include "domain/permissions.h"
#include "domain/responses.h"
#include "domain/state.h"

namespace drelva::routes {

namespace {

// Returns the level as plain text; which levels exist is not checked here.
Result<std::string> read_level(const http::Request& request) {
  return http::body<std::string>(request, [](http::BodyReader& reader) { return reader.req_string("access_level"); });
}

Result<http::Response> grant(http::Ctx& ctx, Grantee grantee, const std::string& grantee_id) {
  // Read first, so a request without a level changes no grant.
  auto level = TRY(read_level(ctx.req));
  return http::Response::json(
      to_json(TRY(grant_page_access(ctx.st(), ctx.param("id"), ctx.user().sub, grantee, grantee_id, level))));
}

Result<http::Response> revoke(http::Ctx& ctx, Grantee grantee, const std::string& grantee_id) {
  return http::Response::json(
      to_json(TRY(revoke_page_access(ctx.st(), ctx.param("id"), ctx.user().sub, grantee, grantee_id))));
}

}  // namespace

Result<http::Response> get_page_access(http::Ctx& ctx) {
  return http::Response::json(to_json(TRY(page_access_of(ctx.st(), ctx.param("id"), ctx.user().sub))));
}
Result<http::Response> grant_user_access(http::Ctx& ctx) { return grant(ctx, Grantee::User, ctx.param("user_id")); }
Result<http::Response> revoke_user_access(http::Ctx& ctx) { return revoke(ctx, Grantee::User, ctx.param("user_id")); }
// The parameter name must match the placeholder in the route table: team_id here, user_id for
// users.
Result<http::Response> grant_team_access(http::Ctx& ctx) { return grant(ctx, Grantee::Team, ctx.param("team_id")); }
Result<http::Response> revoke_team_access(http::Ctx& ctx) { return revoke(ctx, Grantee::Team, ctx.param("team_id")); }

}  // namespace drelva::routes
