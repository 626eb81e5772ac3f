#pragma once
// Editing and deleting a widget comment by its id.
#include "http/handler.h"
#include "records.h"

namespace drelva::routes {

// The comment's author, or anyone who may write to its page.
Status require_comment_editor(const Comment& c, std::string_view user_id, const AppState& st);

Result<http::Response> update_comment(http::Ctx& ctx);  // PUT    /api/comments/:id
Result<http::Response> delete_comment(http::Ctx& ctx);  // DELETE /api/comments/:id

}  // namespace drelva::routes
