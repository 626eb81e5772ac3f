#include "routes/users.h"

#include "auth/password.h"
#include "db/query.h"
#include "records.h"
#include "responses.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

struct CreateUserRequest {
  std::string username, password;
  std::optional<std::string> name, surname, email;
};

struct UpdateUserRequest {
  std::optional<std::string> username, password, name, surname, email;
};

Result<ojson> list_users_impl(const AppState& st) {
  auto conn = TRY(st.db->get());
  auto users = TRY(db::query_all(conn.db(), "SELECT * FROM users ORDER BY created_at", read_user));
  ojson out = ojson::array();
  for (const auto& user : users) out.push_back(to_json(UserResponse::from(user)));
  return out;
}

Result<ojson> create_user_impl(const AppState& st, const CreateUserRequest& b) {
  if (is_blank(b.username) || b.password.empty())
    return fail(AppError::bad_request("username and password are required"));
  auto conn = TRY(st.db->get());
  auto& db = conn.db();
  if (TRY(db::exists(db, "SELECT * FROM users WHERE username = $1", b.username)))
    return fail(AppError::conflict("username already taken"));
  if (b.email && !is_blank(*b.email) && TRY(db::exists(db, "SELECT * FROM users WHERE email = $1", *b.email)))
    return fail(AppError::conflict("email already taken"));
  User u;
  u.id = new_uuid();
  u.password_hash = TRY(hash_password(b.password));
  u.username = b.username;
  u.name = b.name;
  u.surname = b.surname;
  u.email = b.email;
  u.created_at = now_rfc3339();
  TRY(db::exec(db,
               "INSERT INTO users (id, username, password_hash, name, surname, email, created_at) VALUES ($1, "
               "$2, $3, $4, $5, $6, $7)",
               u.id, u.username, u.password_hash, u.name, u.surname, u.email, u.created_at));
  return to_json(UserResponse::from(u));
}

Result<User> load_user(SQLite::Database& db, const std::string& id) {
  auto user = TRY(db::query_opt(db, "SELECT * FROM users WHERE id = $1", read_user, id));
  if (!user) return fail(AppError::not_found("user not found"));
  return std::move(*user);
}

Result<ojson> get_user_impl(const AppState& st, const std::string& id) {
  auto conn = TRY(st.db->get());
  return to_json(UserResponse::from(TRY(load_user(conn.db(), id))));
}

Result<ojson> update_user_impl(const AppState& st, const std::string& id, const UpdateUserRequest& b) {
  auto conn = TRY(st.db->get());
  auto user = TRY(load_user(conn.db(), id));
  if (b.username) user.username = *b.username;
  if (b.password) user.password_hash = TRY(hash_password(*b.password));
  if (b.name) user.name = b.name;
  if (b.surname) user.surname = b.surname;
  if (b.email) user.email = b.email;
  TRY(db::exec(conn.db(),
               "UPDATE users SET username = $1, password_hash = $2, name = $3, surname = $4, email = $5 WHERE "
               "id = $6",
               user.username, user.password_hash, user.name, user.surname, user.email, id));
  return to_json(UserResponse::from(user));
}

}  // namespace

Result<http::Response> list_users(http::Ctx& ctx) { return http::Response::json(TRY(list_users_impl(ctx.st()))); }

Result<http::Response> create_user(http::Ctx& ctx) {
  auto request = TRY(http::body<CreateUserRequest>(ctx.req, [](http::BodyReader& r) {
    CreateUserRequest b;
    b.username = r.req_string("username");
    b.password = r.req_string("password");
    b.name = r.opt_string("name");
    b.surname = r.opt_string("surname");
    b.email = r.opt_string("email");
    return b;
  }));
  return http::Response::json(TRY(create_user_impl(ctx.st(), request)));
}

Result<http::Response> get_user(http::Ctx& ctx) { return http::Response::json(TRY(get_user_impl(ctx.st(), ctx.param("id")))); }

Result<http::Response> update_user(http::Ctx& ctx) {
  auto request = TRY(http::body<UpdateUserRequest>(ctx.req, [](http::BodyReader& r) {
    UpdateUserRequest b;
    b.username = r.opt_string("username");
    b.password = r.opt_string("password");
    b.name = r.opt_string("name");
    b.surname = r.opt_string("surname");
    b.email = r.opt_string("email");
    return b;
  }));
  return http::Response::json(TRY(update_user_impl(ctx.st(), ctx.param("id"), request)));
}

Result<http::Response> delete_user(http::Ctx& ctx) {
  auto conn = TRY(ctx.st().db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM users WHERE id = $1", ctx.param("id")));
  if (changed == 0) return fail(AppError::not_found("user not found"));
  return http::Response::deleted();
}

}  // namespace drelva::routes
