#include "routes/page_details.h"

#include "db/query.h"
#include "permissions.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

Result<Response> details_reply(const Ctx& ctx) {
  return Response::json(to_json(TRY(load_details(*ctx.st().db, DetailsOf::Page, ctx.param("id"), ctx.user().sub))));
}

Result<Response> tags_reply(const Ctx& ctx) {
  return Response::json(to_json_array(TRY(load_detail_tags(*ctx.st().db, DetailsOf::Page, ctx.param("id")))));
}

Status require_access(const Ctx& ctx, AccessLevel level) {
  TRY(require_page_access(ctx.st(), ctx.param("id"), ctx.user().sub, level));
  return {};
}

}  // namespace

Result<Response> get_page_details(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  return details_reply(ctx);
}

Result<Response> rate_page(Ctx& ctx) {
  auto request = TRY(http::body<RatingRequest>(ctx.req, read_rating_request));
  TRY(require_access(ctx, AccessLevel::Read));
  TRY(rate(*ctx.st().db, DetailsOf::Page, ctx.param("id"), ctx.user().sub, request.rating));
  return details_reply(ctx);
}

Result<Response> unrate_page(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  TRY(unrate(*ctx.st().db, DetailsOf::Page, ctx.param("id"), ctx.user().sub));
  return details_reply(ctx);
}

Result<Response> clear_page_details(Ctx& ctx) {
  auto request = TRY(http::body<ClearDetailsRequest>(ctx.req, read_clear_details_request));
  TRY(require_page_creator(ctx.st(), ctx.param("id"), ctx.user().sub));
  TRY(clear_details(*ctx.st().db, DetailsOf::Page, ctx.param("id"), request));
  return details_reply(ctx);
}

Result<Response> get_page_tags(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  return tags_reply(ctx);
}

Result<Response> attach_page_tag(Ctx& ctx) {
  auto tag_id = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("tag_id"); }));
  TRY(require_access(ctx, AccessLevel::Write));
  TRY(attach_tag(*ctx.st().db, DetailsOf::Page, ctx.param("id"), tag_id));
  return tags_reply(ctx);
}

Result<Response> detach_page_tag(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Write));
  TRY(detach_tag(*ctx.st().db, DetailsOf::Page, ctx.param("id"), ctx.param("tag_id")));
  return tags_reply(ctx);
}

Result<Response> list_page_comments(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  auto conn = TRY(ctx.st().db->get());
  return Response::json(to_json_array(TRY(db::query_all(
      conn.db(), "SELECT * FROM page_comments WHERE page_id = $1 ORDER BY created_at", read_page_comment,
      ctx.param("id")))));
}

Result<Response> add_page_comment(Ctx& ctx) {
  auto text = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("body"); }));
  TRY(require_access(ctx, AccessLevel::Read));
  if (is_blank(text)) return fail(AppError::bad_request("body is required"));
  PageComment comment{new_uuid(), ctx.param("id"), ctx.user().sub, text, now_rfc3339(), ""};
  comment.updated_at = comment.created_at;
  auto conn = TRY(ctx.st().db->get());
  TRY(db::exec(conn.db(),
               "INSERT INTO page_comments (id, page_id, author_id, body, created_at, updated_at) VALUES ($1, $2, "
               "$3, $4, $5, $6)",
               comment.id, comment.page_id, comment.author_id, comment.body, comment.created_at, comment.updated_at));
  return Response::json(to_json(comment));
}

}  // namespace drelva::routes
