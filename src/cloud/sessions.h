#pragma once
// Cloud sessions of local users: the in-memory map and, for remembered sign-ins, the encrypted
// cloud_sessions rows. None of these operations ever fails its caller; failures are logged.
#include <cstdint>
#include <optional>
#include <string>

namespace drelva {
struct AppState;
}

namespace drelva::cloud {

// Stores user -> token in memory; persists it (encrypted) only for remember_days 7 or 30.
void save_cloud_session(const AppState& st, std::optional<std::int64_t> remember_days, const std::string& user_id,
                        const std::string& token);

// Drops the user's session from memory and from cloud_sessions. Sends nothing to the cloud.
void sign_out_cloud(const AppState& st, const std::string& user_id);

// Signs the local user in to the cloud server with the same name and password and keeps the
// token. Does nothing without a cloud address. Blocks for the network call.
void cloud_login(const AppState& st, std::optional<std::int64_t> remember_days, const std::string& user_id,
                 const std::string& username, const std::string& password);

// The user's cloud token, if any.
std::optional<std::string> cloud_token_of(const AppState& st, const std::string& user_id);

}  // namespace drelva::cloud
