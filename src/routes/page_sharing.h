#pragma once
// The sharing switch of a page: PUT /api/pages/:id/shared turns cloud sync of the page on or off
// and, when on, starts one push in the background (later pushes are the sync loop's).
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> set_page_shared(http::Ctx& ctx);  // PUT /api/pages/:id/shared

}  // namespace drelva::routes
