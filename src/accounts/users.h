#pragma once
// Local user accounts: administration (every signed-in user may list, create, read, change and
// delete users), the look-ups sign-in needs, and the guest account's settings. Plain values in,
// records out, so the HTTP routes and the cloud sign-in share the same SQL and messages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/claims.h"
#include "base/error.h"
#include "domain/records.h"
#include "domain/responses.h"

namespace drelva {
struct AppState;
}

namespace drelva::accounts {

// The user name of the shared guest account.
inline constexpr const char* kGuestName = "guest";

struct NewUser {
  std::string username, password;
  std::optional<std::string> name, surname, email;
};

// Each member absent is unchanged.
struct UserChange {
  std::optional<std::string> username, password, name, surname, email;
};

// Ordered by creation.
Result<std::vector<UserResponse>> list_users(const AppState& state);
// BadRequest "username and password are required"; Conflict "username already taken" /
// "email already taken".
Result<UserResponse> create_user(const AppState& state, const NewUser& user);
// NotFound "user not found".
Result<User> load_user(const AppState& state, std::string_view user_id);
Result<UserResponse> update_user(const AppState& state, std::string_view user_id, const UserChange& change);
Status delete_user(const AppState& state, std::string_view user_id);

// The user with this id, if any.
Result<std::optional<User>> find_user(const AppState& state, std::string_view user_id);
// The user named `login`, else one whose e-mail matches `email` (case-insensitive). One account's
// e-mail may equal another account's user name; the user name decides.
Result<std::optional<User>> find_user_by_login(const AppState& state, std::string_view login,
                                               std::optional<std::string_view> email);
// The ids of the users named `username` (the guest's, for instance).
Result<std::vector<std::string>> user_ids_named(const AppState& state, std::string_view username);

// The local account of a cloud account: `local` updated (its password when one is given, its
// e-mail when it had none) or, when absent, a new verified user with `password` (or a random
// one). Gives the stored row.
Result<User> adopt_cloud_user(const AppState& state, const std::optional<User>& local, const std::string& username,
                              const std::optional<std::string>& email, const std::optional<std::string>& password);
// Stores a new password hash for the user.
Status set_password(const AppState& state, std::string_view user_id, const std::string& password);

// Removes the stored cloud sessions of every user named `username` in another workspace's
// database; a workspace without a database, or one that cannot be opened, is left alone (logged).
void sign_out_of_cloud_in(const std::filesystem::path& data_dir, const std::string& workspace_id,
                          const std::string& username);

// BadRequest "sign in first" for the guest session.
Status refuse_guest_session(std::string_view username);
// `pages` (the guest account's page count) and `show` (the user's setting).
Result<ojson> guest_content(const AppState& state, const Claims& user);
// Stores the setting; gives `show`.
Result<ojson> set_show_guest_pages(const AppState& state, const Claims& user, bool show);

}  // namespace drelva::accounts
