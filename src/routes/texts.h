#pragma once
// Texts of text widgets and their versions over HTTP.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_widget_text(http::Ctx& ctx);            // GET  /api/widgets/:id/text
Result<http::Response> put_widget_text(http::Ctx& ctx);            // PUT  /api/widgets/:id/text
Result<http::Response> list_widget_text_versions(http::Ctx& ctx);  // GET  /api/widgets/:id/text/versions
Result<http::Response> restore_widget_text_version(http::Ctx& ctx);  // POST .../text/versions/:version_id/restore

}  // namespace drelva::routes
