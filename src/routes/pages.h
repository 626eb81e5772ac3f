#pragma once
// Page routes: pages of a folder, read, rename, delete, move, duplicate and the page flags.
#include "http/handler.h"
// Files of this folder that include "pages.h" land here first; give them the shared page and
// folder operations too.
#include "../pages.h"

namespace drelva::routes {

http::Response list_folder_pages(http::Ctx& ctx);       // GET    /api/folders/:id/pages
http::Response create_page(http::Ctx& ctx);             // POST   /api/folders/:id/pages
http::Response get_page(http::Ctx& ctx);                // GET    /api/pages/:id
http::Response rename_page(http::Ctx& ctx);             // PUT    /api/pages/:id
http::Response delete_page(http::Ctx& ctx);             // DELETE /api/pages/:id
http::Response move_page(http::Ctx& ctx);               // PATCH  /api/pages/:id/move
http::Response duplicate_page_route(http::Ctx& ctx);    // POST   /api/pages/:id/duplicate
http::Response set_page_visibility(http::Ctx& ctx);     // PUT    /api/pages/:id/visibility
http::Response set_page_read_only(http::Ctx& ctx);      // PUT    /api/pages/:id/read-only
http::Response set_page_appearance(http::Ctx& ctx);     // PUT    /api/pages/:id/appearance

}  // namespace drelva::routes
