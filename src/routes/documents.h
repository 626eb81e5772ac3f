#pragma once
// Free-standing titled texts shared by every user of the workspace.
#include "http/handler.h"

namespace drelva::routes {

http::Response list_documents(http::Ctx& ctx);   // GET    /api/documents
http::Response create_document(http::Ctx& ctx);  // POST   /api/documents
http::Response get_document(http::Ctx& ctx);     // GET    /api/documents/:id
http::Response update_document(http::Ctx& ctx);  // PUT    /api/documents/:id
http::Response delete_document(http::Ctx& ctx);  // DELETE /api/documents/:id

}  // namespace drelva::routes
