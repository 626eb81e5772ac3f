#include "routes/page_details.h"

#include "permissions.h"
#include "state.h"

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
  return Response::json(to_json_array(TRY(load_page_comments(ctx.st(), ctx.param("id"), ctx.user().sub))));
}

Result<Response> add_page_comment(Ctx& ctx) {
  auto text = TRY(http::body<std::string>(ctx.req, [](BodyReader& reader) { return reader.req_string("body"); }));
  return Response::json(to_json(TRY(insert_page_comment(ctx.st(), ctx.param("id"), ctx.user().sub, text))));
}

}  // namespace drelva::routes
