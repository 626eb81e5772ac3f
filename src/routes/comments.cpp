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
Result<std::optional<Comment>> find_comment(const AppState& st, std::string_view id) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  return db::query_opt(conn->db(), "SELECT * FROM comments WHERE id = $1", read_comment, id);
}
}  // namespace

Status require_comment_editor(const Comment& c, std::string_view user_id, const AppState& st) {
  if (c.author_id == user_id) return {};
  std::optional<std::string> page_id;
  {
    auto conn = st.db->get();
    if (!conn) return fail(conn.error());
    auto p = db::query_opt(
        conn->db(), "SELECT w.page_id FROM comments c JOIN widgets w ON w.id = c.widget_id WHERE c.id = $1",
        [](const db::Row& r) { return r.text("page_id"); }, c.id);
    if (!p) return fail(p.error());
    page_id = *p;
  }
  if (!page_id) return fail(AppError::not_found("comment not found"));
  auto level = effective_page_access(st, *page_id, user_id);
  if (!level) return fail(level.error());
  if (*level != AccessLevel::Write)
    return fail(AppError::forbidden("only the comment's author or a page editor can do this"));
  return {};
}

Response update_comment(Ctx& ctx) {
  auto body = http::read_body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("body"); });
  if (!body) return body.error();
  if (is_blank(*body)) return Response::error(AppError::bad_request("body cannot be empty"));
  const auto& st = ctx.st();
  auto found = find_comment(st, ctx.param("id"));
  if (!found) return Response::error(found.error());
  if (!*found) return Response::error(AppError::not_found("comment not found"));
  Comment c = **found;
  if (auto e = require_comment_editor(c, ctx.user().sub, st); !e) return Response::error(e.error());
  c.body = *body;
  c.updated_at = now_rfc3339();
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(), "UPDATE comments SET body = $1, updated_at = $2 WHERE id = $3", c.body, c.updated_at,
                    c.id);
  if (!r) return Response::error(r.error());
  return Response::json(to_json(c));
}

Response delete_comment(Ctx& ctx) {
  const auto& st = ctx.st();
  auto found = find_comment(st, ctx.param("id"));
  if (!found) return Response::error(found.error());
  if (!*found) return Response::error(AppError::not_found("comment not found"));
  if (auto e = require_comment_editor(**found, ctx.user().sub, st); !e) return Response::error(e.error());
  auto conn = st.db->get();
  if (!conn) return Response::error(conn.error());
  auto r = db::exec(conn->db(), "DELETE FROM comments WHERE id = $1", ctx.param("id"));
  if (!r) return Response::error(r.error());
  return Response::deleted();
}

}  // namespace drelva::routes
