#pragma once
// Per-user rich-text templates.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> list_templates(http::Ctx& ctx);   // GET    /api/templates
Result<http::Response> create_template(http::Ctx& ctx);  // POST   /api/templates
Result<http::Response> delete_template(http::Ctx& ctx);  // DELETE /api/templates/:id

}  // namespace drelva::routes
