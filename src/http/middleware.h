#pragma once
// The authentication step of every signed-in route: bearer token -> Claims, and the user must
// still exist in this workspace. The router runs it before the handler reads the body, inside the
// request's scope (http::Ctx), so the connection it borrows is the one the handler gets next.
#include "auth/claims.h"
#include "base/error.h"
#include "http/handler.h"

namespace drelva {

struct AppState;

inline constexpr const char* kMissingAuthMessage = "missing authorization header";
inline constexpr const char* kExpectedBearerMessage = "expected Bearer token";
inline constexpr const char* kAccountGoneMessage = "your account no longer exists - please sign in again";

Result<Claims> require_auth(const http::Request& req, const AppState& state);

}  // namespace drelva
