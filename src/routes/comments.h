#pragma once
// Editing and deleting a widget comment by its id (the rules are in domain/details.h).
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> update_comment(http::Ctx& ctx);  // PUT    /api/comments/:id
Result<http::Response> delete_comment(http::Ctx& ctx);  // DELETE /api/comments/:id

}  // namespace drelva::routes
