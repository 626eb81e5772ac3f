#pragma once
// Session tokens: compact JWS, HMAC-SHA256 under the installation's token-signing secret.
// Header bytes are exactly {"typ":"JWT","alg":"HS256"}; claims are written sub, username, exp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/claims.h"
#include "base/error.h"

namespace drelva {

inline constexpr const char* kInvalidTokenMessage = "invalid or expired token";
inline constexpr std::int64_t kTokenLeewaySeconds = 60;

// 7 days for 7, 30 days for 30, 24 hours for anything else.
std::chrono::seconds session_duration(std::optional<std::int64_t> remember_days);

// Signs the claims as they are.
std::string encode_token(std::string_view secret, const Claims& claims);
// A token for the user that expires session_duration(remember_days) from now.
Result<std::string> create_token(std::string_view secret, std::string_view user_id, std::string_view username,
                                 std::optional<std::int64_t> remember_days);
// The claims of a valid token; Unauthorized "invalid or expired token" for any fault of the token.
// Running out of memory while checking it throws std::bad_alloc, as any allocation does: the
// worker that took the job answers it, so a valid token is never told invalid for lack of memory.
Result<Claims> verify_token(std::string_view token, std::string_view secret);
// The same against a given clock (Unix seconds).
Result<Claims> verify_token_at(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace drelva
