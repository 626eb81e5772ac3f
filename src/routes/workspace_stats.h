#pragma once
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> workspace_stats_route(http::Ctx& ctx);  // GET /api/workspace/stats

}  // namespace drelva::routes
