/*
 * Reads and writes the users table for administration, sign-in and the guest settings. Look-ups
 * come in two forms: one gives an empty optional for a missing user, the other builds on it and
 * fails with NotFound. Passwords pass through hash_password before they are stored. The functions
 * work on the current workspace through the state's pool, except the cloud sign-out, which opens
 * another workspace's database by its path. The guest settings refuse the guest's own session
 * before they touch the database.
 */
#include "accounts/users.h"

#include "auth/password.h"
#include "db/pool.h"
#include "db/query.h"
#include "base/log.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "domain/workspace_registry.h"

namespace drelva::accounts {

// The length of the password nobody knows that an account adopted without one gets.
constexpr size_t kUnknownPasswordLength = 32;

namespace {

Result<std::optional<User>> user_by_id(SQLite::Database& db, std::string_view user_id) {
  return db::query_opt(db, "SELECT * FROM users WHERE id = $1", read_user, user_id);
}

// The strict form of user_by_id, for callers that can't go on without the user.
Result<User> existing_user(SQLite::Database& db, std::string_view user_id) {
  auto user = TRY(user_by_id(db, user_id));
  if (!user) return fail(AppError::not_found("user not found"));
  return std::move(*user);
}

}  // namespace

Result<std::vector<UserResponse>> list_users(const AppState& state) {
  auto conn = TRY(state.db->get());
  auto users = TRY(db::query_all(conn.db(), "SELECT * FROM users ORDER BY created_at", read_user));
  std::vector<UserResponse> out;
  out.reserve(users.size());
  for (const auto& user : users) out.push_back(UserResponse::from(user));
  return out;
}

Result<UserResponse> create_user(const AppState& state, const NewUser& request) {
  // The user name must hold something other than white space, but the password is only tested for
  // being empty, so one made of spaces is accepted.
  if (is_blank(request.username) || request.password.empty())
    return fail(AppError::bad_request("username and password are required"));
  auto conn = TRY(state.db->get());
  auto& db = conn.db();
  // These look-ups come before the insert so that the caller learns which value is taken. They
  // also come before the hashing, which a refused request then doesn't pay for.
  if (TRY(db::exists(db, "SELECT * FROM users WHERE username = $1", request.username)))
    return fail(AppError::conflict("username already taken"));
  // An absent or blank e-mail skips the look-up, so it never conflicts with another account here.
  if (request.email && !is_blank(*request.email) &&
      TRY(db::exists(db, "SELECT * FROM users WHERE email = $1", *request.email)))
    return fail(AppError::conflict("email already taken"));
  User user;
  user.id = new_uuid();
  user.password_hash = TRY(hash_password(request.password));
  user.username = request.username;
  user.name = request.name;
  user.surname = request.surname;
  user.email = request.email;
  user.created_at = now_rfc3339();
  TRY(db::exec(db,
               "INSERT INTO users (id, username, password_hash, name, surname, email, created_at) VALUES ($1, "
               "$2, $3, $4, $5, $6, $7)",
               user.id, user.username, user.password_hash, user.name, user.surname, user.email, user.created_at));
  return UserResponse::from(user);
}

Result<User> load_user(const AppState& state, std::string_view user_id) {
  auto conn = TRY(state.db->get());
  return existing_user(conn.db(), user_id);
}

Result<UserResponse> update_user(const AppState& state, std::string_view user_id, const UserChange& change) {
  auto conn = TRY(state.db->get());
  auto user = TRY(existing_user(conn.db(), user_id));
  // The changes are laid over the stored row and all five columns are written back, so an absent
  // member rewrites its old value. A present but empty name is stored as an empty string; nothing
  // here sets a column back to NULL.
  if (change.username) user.username = *change.username;
  if (change.password) user.password_hash = TRY(hash_password(*change.password));
  if (change.name) user.name = change.name;
  if (change.surname) user.surname = change.surname;
  if (change.email) user.email = change.email;
  TRY(db::exec(conn.db(),
               "UPDATE users SET username = $1, password_hash = $2, name = $3, surname = $4, email = $5 WHERE "
               "id = $6",
               user.username, user.password_hash, user.name, user.surname, user.email, user_id));
  return UserResponse::from(user);
}

Status delete_user(const AppState& state, std::string_view user_id) {
  auto conn = TRY(state.db->get());
  auto changed = TRY(db::exec(conn.db(), "DELETE FROM users WHERE id = $1", user_id));
  // No deleted row means that there was no such user.
  if (changed == 0) return fail(AppError::not_found("user not found"));
  return {};
}

Result<std::optional<User>> find_user(const AppState& state, std::string_view user_id) {
  auto conn = TRY(state.db->get());
  return user_by_id(conn.db(), user_id);
}

Result<std::optional<User>> find_user_by_login(const AppState& state, std::string_view login,
                                               std::optional<std::string_view> email) {
  auto conn = TRY(state.db->get());
  // The e-mail is bound twice, once for the NULL test and once for the comparison. Without an
  // e-mail the second half is false and only the user name can match. SQLite's lower() folds ASCII
  // letters only, unless it has been replaced.
  auto rows = TRY(db::query_all(
      conn.db(), "SELECT * FROM users WHERE username = $1 OR ($2 IS NOT NULL AND lower(email) = lower($3))", read_user,
      login, email, email));
  if (rows.empty()) return std::optional<User>();
  // Two rows can match when one account's user name equals another account's e-mail. The exact
  // user name wins wherever its row stands; only when no name matches does the first row returned
  // decide.
  for (auto& user : rows)
    if (user.username == login) return std::optional<User>(std::move(user));
  return std::optional<User>(std::move(rows.front()));
}

// Nobody with that name gives an empty list, not an error.
Result<std::vector<std::string>> user_ids_named(const AppState& state, std::string_view username) {
  auto conn = TRY(state.db->get());
  return db::query_all(conn.db(), "SELECT id FROM users WHERE username = $1",
                       [](const db::Row& row) { return row.text("id"); }, username);
}

// For an existing local account `username` isn't used: the account keeps its own name, and only
// the password and a missing e-mail can change.
Result<User> adopt_cloud_user(const AppState& state, const std::optional<User>& local, const std::string& username,
                              const std::optional<std::string>& email, const std::optional<std::string>& password) {
  auto conn = TRY(state.db->get());
  std::string user_id;
  if (!local) {
    user_id = new_uuid();
    // Only the hash of the random password is kept, so nobody can sign in with a password until
    // set_password or update_user stores a known one.
    auto hash = TRY(hash_password(password ? *password : random_alphanumeric(kUnknownPasswordLength)));
    TRY(db::exec(conn.db(),
                 "INSERT INTO users (id, username, password_hash, email, email_verified, created_at)\n"
                 "VALUES ($1, $2, $3, $4, 1, $5)",
                 user_id, username, hash, email, now_rfc3339()));
  } else {
    user_id = local->id;
    if (password) {
      auto hash = TRY(hash_password(*password));
      TRY(db::exec(conn.db(), "UPDATE users SET password_hash = $1 WHERE id = $2", hash, user_id));
    }
    // An e-mail that is already set is kept, even when the cloud account has a different one.
    if (!local->email && email) TRY(db::exec(conn.db(), "UPDATE users SET email = $1 WHERE id = $2", *email, user_id));
  }
  // Read back because `local` may now be out of date and a new row has columns that the insert
  // didn't name.
  return db::query_one<User>(conn.db(), "SELECT * FROM users WHERE id = $1", read_user, user_id);
}

Status set_password(const AppState& state, std::string_view user_id, const std::string& password) {
  // Hashed before a connection is taken, so that none is held during the slow part.
  auto hash = TRY(hash_password(password));
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "UPDATE users SET password_hash = $1 WHERE id = $2", hash, user_id));
  return {};
}

// Works as best it can and reports nothing to the caller. Each early return is silent; only a
// failed delete is logged.
void sign_out_of_cloud_in(const std::filesystem::path& data_dir, const std::string& workspace_id,
                          const std::string& username) {
  auto file = workspace_db_path(data_dir, workspace_id);
  if (!file) return;
  std::error_code error;
  // The error_code form doesn't throw; a path that can't be examined counts as having no database.
  if (!std::filesystem::exists(*file, error)) return;
  auto pool = db::Pool::open(*file, 1);
  if (!pool) return;
  auto conn = (*pool)->get();
  if (!conn) return;
  // Matched by user name, because adopt_cloud_user makes a fresh id for each account it creates,
  // so an id from this workspace says nothing about another one.
  auto removed = db::exec(conn->db(),
                          "DELETE FROM cloud_sessions WHERE user_id IN (SELECT id FROM users WHERE username = $1)",
                          username);
  if (!removed)
    log::warn(log::kAuth, "couldn't sign {} out of the cloud in workspace {}: {}", username, workspace_id,
              removed.error().message());
}

Status refuse_guest_session(std::string_view username) {
  if (username == kGuestName) return fail(AppError::bad_request("sign in first"));
  return {};
}

Result<ojson> guest_content(const AppState& state, const Claims& user) {
  TRY(refuse_guest_session(user.username));
  auto conn = TRY(state.db->get());
  auto& db = conn.db();
  auto flag = TRY(db::query_opt(db, "SELECT show_guest_pages FROM users WHERE id = $1",
                                [](const db::Row& row) { return row.opt_i64("show_guest_pages"); }, user.sub));
  // The outer optional is empty when the user has no row, the inner one when the column is NULL.
  // Both count as off, and so does any number other than 1.
  bool show = flag && *flag && **flag == 1;
  auto guest_id = TRY(db::query_opt(db, "SELECT id FROM users WHERE username = $1",
                                    [](const db::Row& row) { return row.text("id"); }, kGuestName));
  std::int64_t pages = 0;
  // A workspace without a guest account reports 0 pages.
  if (guest_id)
    pages = TRY(db::query_one(db, "SELECT COUNT(*) FROM pages WHERE creator_id = $1",
                              [](const db::Row& row) { return row.i64("COUNT(*)"); }, *guest_id));
  ojson out = ojson::object();
  out["pages"] = pages;
  out["show"] = show;
  return out;
}

Result<ojson> set_show_guest_pages(const AppState& state, const Claims& user, bool show) {
  // The setting belongs to a signed-in user's own row, so the guest session may not change it.
  TRY(refuse_guest_session(user.username));
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "UPDATE users SET show_guest_pages = $1 WHERE id = $2", show, user.sub));
  ojson out = ojson::object();
  out["show"] = show;
  return out;
}

}  // namespace drelva::accounts
