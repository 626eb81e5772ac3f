#pragma once
// Account routes relayed to the cloud account server, the adoption of a cloud-confirmed account
// as a local user, and Google sign-in for the desktop (browser start, completion page, poll).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "util/json.h"

namespace drelva {
struct AppState;
}

namespace drelva::routes {

// Pending registrations and Google sign-ins are dropped after this long, and each map holds at
// most kPendingCap entries (the oldest goes first).
inline constexpr std::chrono::hours kPendingLifetime{1};
inline constexpr size_t kPendingCap = 1000;

// `remember_days` of a body that is optional as a whole (the guest sign-in, the Google start):
// anything that isn't a JSON object with an integer remember_days counts as none.
std::optional<std::int64_t> optional_remember_days(const http::Request& req);

// Posts `body` to the cloud path; the reply's JSON on 2xx, a relayed error otherwise (503
// "cloud_not_configured" / "cloud_unreachable", or the cloud's own status and JSON body).
Result<ojson> cloud_auth_request(const AppState& st, std::string_view path, const ojson& body);

// The string member `name`, or Internal "cloud response is missing `name`".
Result<std::string> cloud_field(const ojson& reply, std::string_view name);

// Turns a cloud sign-in reply (holding `token`) into a local user, a stored cloud session and a
// LoginResponse. A given password becomes the local password.
Result<ojson> adopt_cloud_account(std::optional<std::int64_t> remember_days, const AppState& st,
                                  const ojson& cloud_reply, const std::optional<std::string>& password);

// The completion page of the desktop Google sign-in.
std::string google_complete_page(std::string_view heading, std::string_view text);

Result<http::Response> register_handler(http::Ctx& ctx);
Result<http::Response> verify_email_handler(http::Ctx& ctx);
Result<http::Response> resend_verification_handler(http::Ctx& ctx);
Result<http::Response> login_code_request_handler(http::Ctx& ctx);
Result<http::Response> login_code_verify_handler(http::Ctx& ctx);
Result<http::Response> password_reset_request_handler(http::Ctx& ctx);
Result<http::Response> password_reset_confirm_handler(http::Ctx& ctx);
Result<http::Response> change_password_handler(http::Ctx& ctx);

Result<http::Response> google_config_handler(http::Ctx& ctx);
Result<http::Response> google_desktop_begin_handler(http::Ctx& ctx);
Result<http::Response> google_desktop_complete_handler(http::Ctx& ctx);
Result<http::Response> google_desktop_poll_handler(http::Ctx& ctx);

}  // namespace drelva::routes
