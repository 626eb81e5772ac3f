#pragma once
// Sign-in, guest sign-in, session renewal and sign-out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "domain/records.h"

namespace drelva {
struct AppState;
}

namespace drelva::routes {

// Cloud hooks. Sign-in calls start_cloud_login after a good local password; renewal calls
// renew_cloud_session; sign-out calls forget_cloud_session. None of them ever fails its caller;
// without a cloud address the first two do nothing.
void start_cloud_login(const std::shared_ptr<const AppState>& st, std::string user_id, std::string username,
                       std::string password, std::optional<std::int64_t> remember_days);
void renew_cloud_session(const AppState& st, const std::string& user_id, std::optional<std::int64_t> remember_days);
// Drops the user's cloud session from memory and from cloud_sessions.
void forget_cloud_session(const AppState& st, const std::string& user_id);

Result<http::Response> login_handler(http::Ctx& ctx);
Result<http::Response> guest_handler(http::Ctx& ctx);
Result<http::Response> renew_handler(http::Ctx& ctx);
Result<http::Response> logout_handler(http::Ctx& ctx);

}  // namespace drelva::routes
