#pragma once
// Page routes: pages of a folder, read, rename, delete, move, duplicate and the page flags.
#include "http/handler.h"
// Files of this folder that include "pages.h" land here first; give them the shared page and
// folder operations too.
#include "domain/pages.h"

namespace drelva::routes {

Result<http::Response> list_folder_pages(http::Ctx& ctx);       // GET    /api/folders/:id/pages
Result<http::Response> create_page(http::Ctx& ctx);             // POST   /api/folders/:id/pages
Result<http::Response> get_page(http::Ctx& ctx);                // GET    /api/pages/:id
Result<http::Response> rename_page(http::Ctx& ctx);             // PUT    /api/pages/:id
Result<http::Response> delete_page(http::Ctx& ctx);             // DELETE /api/pages/:id
Result<http::Response> move_page(http::Ctx& ctx);               // PATCH  /api/pages/:id/move
Result<http::Response> duplicate_page_route(http::Ctx& ctx);    // POST   /api/pages/:id/duplicate
Result<http::Response> set_page_visibility(http::Ctx& ctx);     // PUT    /api/pages/:id/visibility
Result<http::Response> set_page_read_only(http::Ctx& ctx);      // PUT    /api/pages/:id/read-only
Result<http::Response> set_page_appearance(http::Ctx& ctx);     // PUT    /api/pages/:id/appearance

}  // namespace drelva::routes
