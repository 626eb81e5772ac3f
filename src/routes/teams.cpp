/*
 * Exposes the team operations of the accounts layer over HTTP. A route takes ids from the path and
 * new values from the JSON body, calls one operation and wraps its result; TRY returns the first
 * failure as the answer. No user id is passed to these operations, so nothing at this level
 * depends on who is asking.
 */
#include "routes/teams.h"

#include "accounts/teams.h"

namespace drelva::routes {

namespace {

// Create and rename share this reader, so a missing `name` fails before either operation is
// called.
Result<std::string> read_name(const http::Request& request) {
  return http::body<std::string>(request, [](http::BodyReader& reader) { return reader.req_string("name"); });
}

}  // namespace

Result<http::Response> list_teams(http::Ctx& ctx) {
  return http::Response::json(to_json_array(TRY(accounts::list_teams(ctx.st()))));
}

Result<http::Response> create_team(http::Ctx& ctx) {
  auto name = TRY(read_name(ctx.req));
  return http::Response::json(to_json(TRY(accounts::create_team(ctx.st(), name))));
}

Result<http::Response> get_team(http::Ctx& ctx) {
  // The result is already JSON here and in both member routes, so it needs no to_json step.
  return http::Response::json(TRY(accounts::team_with_members(ctx.st(), ctx.param("id"))));
}

Result<http::Response> update_team(http::Ctx& ctx) {
  auto name = TRY(read_name(ctx.req));
  return http::Response::json(to_json(TRY(accounts::rename_team(ctx.st(), ctx.param("id"), name))));
}

Result<http::Response> delete_team(http::Ctx& ctx) {
  TRY(accounts::delete_team(ctx.st(), ctx.param("id")));
  return http::Response::deleted();
}

Result<http::Response> add_team_member(http::Ctx& ctx) {
  // The new member's id comes from the body, whereas removal takes it from the path as `user_id`.
  auto user_id =
      TRY(http::body<std::string>(ctx.req, [](http::BodyReader& reader) { return reader.req_string("user_id"); }));
  return http::Response::json(TRY(accounts::add_team_member(ctx.st(), ctx.param("id"), user_id)));
}

Result<http::Response> remove_team_member(http::Ctx& ctx) {
  return http::Response::json(TRY(accounts::remove_team_member(ctx.st(), ctx.param("id"), ctx.param("user_id"))));
}

}  // namespace drelva::routes
