#include "routes/comments.h"

#include "db/query.h"
#include "permissions.h"
#include "responses.h"
#include "state.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {
Result<Comment> find_comment(const AppState& st, std::string_view id) {
  auto conn = TRY(st.db->get());
  auto comment = TRY(db::query_opt(conn.db(), "SELECT * FROM comments WHERE id = $1", read_comment, id));
  if (!comment) return fail(AppError::not_found("comment not found"));
  return std::move(*comment);
}
}  // namespace

Status require_comment_editor(const Comment& c, std::string_view user_id, const AppState& st) {
  if (c.author_id == user_id) return {};
  std::optional<std::string> page_id;
  {
    auto conn = TRY(st.db->get());
    page_id = TRY(db::query_opt(
        conn.db(), "SELECT w.page_id FROM comments c JOIN widgets w ON w.id = c.widget_id WHERE c.id = $1",
        [](const db::Row& r) { return r.text("page_id"); }, c.id));
  }
  if (!page_id) return fail(AppError::not_found("comment not found"));
  if (TRY(effective_page_access(st, *page_id, user_id)) != AccessLevel::Write)
    return fail(AppError::forbidden("only the comment's author or a page editor can do this"));
  return {};
}

Result<Response> update_comment(Ctx& ctx) {
  auto text = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("body"); }));
  if (is_blank(text)) return fail(AppError::bad_request("body cannot be empty"));
  const auto& st = ctx.st();
  auto comment = TRY(find_comment(st, ctx.param("id")));
  TRY(require_comment_editor(comment, ctx.user().sub, st));
  comment.body = text;
  comment.updated_at = now_rfc3339();
  auto conn = TRY(st.db->get());
  TRY(db::exec(conn.db(), "UPDATE comments SET body = $1, updated_at = $2 WHERE id = $3", comment.body,
               comment.updated_at, comment.id));
  return Response::json(to_json(comment));
}

Result<Response> delete_comment(Ctx& ctx) {
  const auto& st = ctx.st();
  auto comment = TRY(find_comment(st, ctx.param("id")));
  TRY(require_comment_editor(comment, ctx.user().sub, st));
  auto conn = TRY(st.db->get());
  TRY(db::exec(conn.db(), "DELETE FROM comments WHERE id = $1", ctx.param("id")));
  return Response::deleted();
}

}  // namespace drelva::routes
