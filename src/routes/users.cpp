/*
 * Carries account administration between HTTP and the accounts layer. Creating and changing a user
 * read the same five fields into different records, because creation demands some of them and a
 * change demands none. Accounts are addressed by the path id, not by the id of the signed-in user.
 */
#include "routes/users.h"

#include "accounts/users.h"
#include "domain/responses.h"

namespace drelva::routes {

Result<http::Response> list_users(http::Ctx& ctx) {
  return http::Response::json(to_json_array(TRY(accounts::list_users(ctx.st()))));
}

Result<http::Response> create_user(http::Ctx& ctx) {
  // Username and password are required, so a body without either is refused before create_user
  // runs; the other fields may be absent.
  auto request = TRY(http::body<accounts::NewUser>(ctx.req, [](http::BodyReader& reader) {
    accounts::NewUser user;
    user.username = reader.req_string("username");
    user.password = reader.req_string("password");
    user.name = reader.opt_string("name");
    user.surname = reader.opt_string("surname");
    user.email = reader.opt_string("email");
    return user;
  }));
  return http::Response::json(to_json(TRY(accounts::create_user(ctx.st(), request))));
}

Result<http::Response> get_user(http::Ctx& ctx) {
  // The loaded account is converted to a UserResponse first, so the reply has that type's shape
  // and not the stored record's.
  return http::Response::json(to_json(UserResponse::from(TRY(accounts::load_user(ctx.st(), ctx.param("id"))))));
}

Result<http::Response> update_user(http::Ctx& ctx) {
  // Every field is optional: an absent one reaches update_user as nullopt, so a body with only
  // `email` names a single change.
  auto change = TRY(http::body<accounts::UserChange>(ctx.req, [](http::BodyReader& reader) {
    accounts::UserChange change;
    change.username = reader.opt_string("username");
    change.password = reader.opt_string("password");
    change.name = reader.opt_string("name");
    change.surname = reader.opt_string("surname");
    change.email = reader.opt_string("email");
    return change;
  }));
  return http::Response::json(to_json(TRY(accounts::update_user(ctx.st(), ctx.param("id"), change))));
}

Result<http::Response> delete_user(http::Ctx& ctx) {
  TRY(accounts::delete_user(ctx.st(), ctx.param("id")));
  return http::Response::deleted();
}

}  // namespace drelva::routes
