#pragma once
// GET /api/search/web: result links of a web search engine's HTML page. The fetch waits on a
// thread of the wait pool and answers through a deferred reply.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> web_search_route(http::Ctx& ctx);  // GET /api/search/web?q=

}  // namespace drelva::routes
