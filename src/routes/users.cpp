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
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto rows = db::query_all(conn->db(), "SELECT * FROM users ORDER BY created_at", read_user);
  if (!rows) return fail(rows.error());
  ojson out = ojson::array();
  for (const auto& u : *rows) out.push_back(to_json(UserResponse::from(u)));
  return out;
}

Result<ojson> create_user_impl(const AppState& st, const CreateUserRequest& b) {
  if (is_blank(b.username) || b.password.empty())
    return fail(AppError::bad_request("username and password are required"));
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto& d = conn->db();
  auto taken = db::exists(d, "SELECT * FROM users WHERE username = $1", b.username);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(AppError::conflict("username already taken"));
  if (b.email && !is_blank(*b.email)) {
    auto mail_taken = db::exists(d, "SELECT * FROM users WHERE email = $1", *b.email);
    if (!mail_taken) return fail(mail_taken.error());
    if (*mail_taken) return fail(AppError::conflict("email already taken"));
  }
  User u;
  u.id = new_uuid();
  auto hash = hash_password(b.password);
  if (!hash) return fail(hash.error());
  u.username = b.username;
  u.password_hash = std::move(*hash);
  u.name = b.name;
  u.surname = b.surname;
  u.email = b.email;
  u.created_at = now_rfc3339();
  auto ins = db::exec(d,
                      "INSERT INTO users (id, username, password_hash, name, surname, email, created_at) VALUES ($1, "
                      "$2, $3, $4, $5, $6, $7)",
                      u.id, u.username, u.password_hash, u.name, u.surname, u.email, u.created_at);
  if (!ins) return fail(ins.error());
  return to_json(UserResponse::from(u));
}

Result<User> load_user(SQLite::Database& d, const std::string& id) {
  auto row = db::query_opt(d, "SELECT * FROM users WHERE id = $1", read_user, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("user not found"));
  return std::move(**row);
}

Result<ojson> get_user_impl(const AppState& st, const std::string& id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto u = load_user(conn->db(), id);
  if (!u) return fail(u.error());
  return to_json(UserResponse::from(*u));
}

Result<ojson> update_user_impl(const AppState& st, const std::string& id, const UpdateUserRequest& b) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto u = load_user(conn->db(), id);
  if (!u) return fail(u.error());
  if (b.username) u->username = *b.username;
  if (b.password) {
    auto hash = hash_password(*b.password);
    if (!hash) return fail(hash.error());
    u->password_hash = std::move(*hash);
  }
  if (b.name) u->name = b.name;
  if (b.surname) u->surname = b.surname;
  if (b.email) u->email = b.email;
  auto upd = db::exec(conn->db(),
                      "UPDATE users SET username = $1, password_hash = $2, name = $3, surname = $4, email = $5 WHERE "
                      "id = $6",
                      u->username, u->password_hash, u->name, u->surname, u->email, id);
  if (!upd) return fail(upd.error());
  return to_json(UserResponse::from(*u));
}

}  // namespace

http::Response list_users(http::Ctx& ctx) { return http::reply(list_users_impl(ctx.st())); }

http::Response create_user(http::Ctx& ctx) {
  auto body = http::read_body<CreateUserRequest>(ctx.req, [](http::BodyReader& r) {
    CreateUserRequest b;
    b.username = r.req_string("username");
    b.password = r.req_string("password");
    b.name = r.opt_string("name");
    b.surname = r.opt_string("surname");
    b.email = r.opt_string("email");
    return b;
  });
  if (!body) return body.error();
  return http::reply(create_user_impl(ctx.st(), *body));
}

http::Response get_user(http::Ctx& ctx) { return http::reply(get_user_impl(ctx.st(), ctx.param("id"))); }

http::Response update_user(http::Ctx& ctx) {
  auto body = http::read_body<UpdateUserRequest>(ctx.req, [](http::BodyReader& r) {
    UpdateUserRequest b;
    b.username = r.opt_string("username");
    b.password = r.opt_string("password");
    b.name = r.opt_string("name");
    b.surname = r.opt_string("surname");
    b.email = r.opt_string("email");
    return b;
  });
  if (!body) return body.error();
  return http::reply(update_user_impl(ctx.st(), ctx.param("id"), *body));
}

http::Response delete_user(http::Ctx& ctx) {
  auto conn = ctx.st().db->get();
  if (!conn) return http::Response::error(conn.error());
  auto n = db::exec(conn->db(), "DELETE FROM users WHERE id = $1", ctx.param("id"));
  if (!n) return http::Response::error(n.error());
  if (*n == 0) return http::Response::error(AppError::not_found("user not found"));
  return http::Response::deleted();
}

}  // namespace drelva::routes
