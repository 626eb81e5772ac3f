#pragma once
// The two search routes: text search and advanced search.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> search_texts_route(http::Ctx& ctx);     // GET /api/search/texts
Result<http::Response> search_advanced_route(http::Ctx& ctx);  // GET /api/search/advanced

}  // namespace drelva::routes
