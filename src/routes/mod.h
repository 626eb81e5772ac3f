#pragma once
// The workspace router: every route of the HTTP API, built from one table (routes/mod.cpp) in
// registration order. A row whose handler is still nullptr is not registered; landing a feature
// means replacing nullptr in its rows by the handler function, nothing else:
//
//   {"POST", "/api/auth/login", Access::Public, nullptr},
//   {"POST", "/api/auth/login", Access::Public, http::answer<login_handler>},
//
// A handler returns Result<http::Response>; http::answer turns its error into the reply once.
//
// Access::SignedIn rows run the authentication step before the handler, which then finds the
// caller in ctx.user().
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"

namespace drelva {

struct AppState;

namespace routes {

struct RouteRow {
  const char* method;
  const char* path;
  http::Access access;
  http::Response (*handler)(http::Ctx&);
};

// All 139 rows, registered in this order.
std::span<const RouteRow> route_table();

// Extra routes added after the table (tests install slow or probing routes through it).
using ExtraRoutes = std::function<void(http::Router&, const std::shared_ptr<const AppState>&)>;
void set_extra_routes(ExtraRoutes extra);

}  // namespace routes

// The router of one workspace, bound to its state (no demo guard; activation adds it).
std::shared_ptr<http::Router> build_router(std::shared_ptr<const AppState> state);

}  // namespace drelva
