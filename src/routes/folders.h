#pragma once
// Folder routes: the tree, create, read, rename/move/recolour, delete and duplicate.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_folder_tree(http::Ctx& ctx);    // GET    /api/folders/tree
Result<http::Response> create_folder(http::Ctx& ctx);      // POST   /api/folders
Result<http::Response> get_folder(http::Ctx& ctx);         // GET    /api/folders/:id
Result<http::Response> update_folder(http::Ctx& ctx);      // PUT    /api/folders/:id
Result<http::Response> delete_folder(http::Ctx& ctx);      // DELETE /api/folders/:id
Result<http::Response> duplicate_folder(http::Ctx& ctx);   // POST   /api/folders/:id/duplicate

}  // namespace drelva::routes
