/*
 * Serves the ratings, tags and comments of widgets by calling the detail operations with
 * DetailsOf::Widget. Most routes follow one order: read the body, check access, change the data,
 * then load it again for the reply, so the client sees the state after its change. The access
 * level differs by action: rating needs only read access, changing tags needs write access, and
 * clearing details is left to the page's creator.
 */
#include "routes/widget_details.h"

#include "permissions.h"
#include "responses.h"
#include "state.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

// Takes the user id as well as the widget id, so the reply is loaded for the user who asked.
Result<Response> details_reply(const Ctx& ctx) {
  return Response::json(to_json(TRY(load_details(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), ctx.user().sub))));
}

// Does no access check and passes no user id down, so callers must have called require_access
// first.
Result<Response> tags_reply(const Ctx& ctx) {
  return Response::json(to_json_array(TRY(load_detail_tags(*ctx.st().db, DetailsOf::Widget, ctx.param("id")))));
}

// Turns the domain check into a plain Status, dropping any value it yields, so routes can stop
// with a single TRY.
Status require_access(const Ctx& ctx, AccessLevel level) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, level));
  return {};
}

}  // namespace

Result<Response> get_widget_details(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  return details_reply(ctx);
}

Result<Response> clear_widget_details(Ctx& ctx) {
  auto request = TRY(http::body<ClearDetailsRequest>(ctx.req, read_clear_details_request));
  auto page_id = TRY(widget_page_id(ctx.st(), ctx.param("id")));
  // The right to clear hangs on the page, not the widget, so the page id has to be looked up
  // first. An unknown widget therefore fails at that lookup.
  TRY(require_page_creator(ctx.st(), page_id, ctx.user().sub));
  TRY(clear_details(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), request));
  return details_reply(ctx);
}

Result<Response> rate_widget(Ctx& ctx) {
  auto request = TRY(http::body<RatingRequest>(ctx.req, read_rating_request));
  // Read access is enough because a rating is stored under the user's own id. The body was read
  // first, so a malformed one is reported before any access error.
  TRY(require_access(ctx, AccessLevel::Read));
  TRY(rate(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), ctx.user().sub, request.rating));
  return details_reply(ctx);
}

Result<Response> unrate_widget(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  TRY(unrate(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), ctx.user().sub));
  return details_reply(ctx);
}

Result<Response> list_widget_tags_route(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Read));
  return tags_reply(ctx);
}

Result<Response> attach_widget_tag(Ctx& ctx) {
  auto tag_id = TRY(http::body<std::string>(ctx.req, [](BodyReader& r) { return r.req_string("tag_id"); }));
  // Attaching a tag changes the widget for everyone who sees it, hence write access, unlike
  // rating.
  TRY(require_access(ctx, AccessLevel::Write));
  TRY(attach_tag(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), tag_id));
  return tags_reply(ctx);
}

Result<Response> detach_widget_tag(Ctx& ctx) {
  TRY(require_access(ctx, AccessLevel::Write));
  TRY(detach_tag(*ctx.st().db, DetailsOf::Widget, ctx.param("id"), ctx.param("tag_id")));
  return tags_reply(ctx);
}

Result<Response> list_widget_comments(Ctx& ctx) {
  // The user id goes to the domain call, which is used in place of require_access in both comment
  // routes.
  return Response::json(to_json_array(TRY(load_widget_comments(ctx.st(), ctx.param("id"), ctx.user().sub))));
}

Result<Response> create_widget_comment(Ctx& ctx) {
  auto text = TRY(http::body<std::string>(ctx.req, [](BodyReader& reader) { return reader.req_string("body"); }));
  return Response::json(to_json(TRY(insert_widget_comment(ctx.st(), ctx.param("id"), ctx.user().sub, text))));
}

}  // namespace drelva::routes
