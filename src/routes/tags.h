#pragma once
// The workspace's one shared tag list.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> list_tags(http::Ctx& ctx);   // GET    /api/tags
Result<http::Response> create_tag(http::Ctx& ctx);  // POST   /api/tags
Result<http::Response> tag_usage(http::Ctx& ctx);   // GET    /api/tags/usage
Result<http::Response> rename_tag(http::Ctx& ctx);  // PUT    /api/tags/:id
Result<http::Response> delete_tag(http::Ctx& ctx);  // DELETE /api/tags/:id

}  // namespace drelva::routes
