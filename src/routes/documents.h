#pragma once
// Free-standing titled texts shared by every user of the workspace.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> list_documents(http::Ctx& ctx);   // GET    /api/documents
Result<http::Response> create_document(http::Ctx& ctx);  // POST   /api/documents
Result<http::Response> get_document(http::Ctx& ctx);     // GET    /api/documents/:id
Result<http::Response> update_document(http::Ctx& ctx);  // PUT    /api/documents/:id
Result<http::Response> delete_document(http::Ctx& ctx);  // DELETE /api/documents/:id

}  // namespace drelva::routes
