#pragma once
// Routes of cloud sync owned by the session side: reconnecting a signed-in user to the cloud.
#include "http/handler.h"

namespace drelva::routes {

// POST /api/sync/reconnect: checks the password locally, signs in to the cloud with it and
// answers whether the user now has a cloud session.
Result<http::Response> sync_reconnect_handler(http::Ctx& ctx);

}  // namespace drelva::routes
