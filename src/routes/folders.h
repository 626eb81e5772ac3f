#pragma once
// Folder routes: the tree, create, read, rename/move/recolour, delete and duplicate.
#include "http/handler.h"

namespace drelva::routes {

http::Response get_folder_tree(http::Ctx& ctx);    // GET    /api/folders/tree
http::Response create_folder(http::Ctx& ctx);      // POST   /api/folders
http::Response get_folder(http::Ctx& ctx);         // GET    /api/folders/:id
http::Response update_folder(http::Ctx& ctx);      // PUT    /api/folders/:id
http::Response delete_folder(http::Ctx& ctx);      // DELETE /api/folders/:id
http::Response duplicate_folder(http::Ctx& ctx);   // POST   /api/folders/:id/duplicate

}  // namespace drelva::routes
