/*
 * Serves the ratings, tags and comments of pages. The details, rating and tag functions take a
 * DetailsOf value that says what kind of thing the id belongs to, so it must be Page throughout;
 * the comment functions are specific to pages and take none. The caller's id is passed to all of
 * them.
 */
#include "routes/page_details.h"

#include "domain/details.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "routes/request_readers.h"

namespace drelva::routes {

using http::BodyReader;
using http::Ctx;
using http::Response;

Result<Response> get_page_details(Ctx& ctx) {
  return Response::json(to_json(TRY(details_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub))));
}

Result<Response> rate_page(Ctx& ctx) {
  // The reader function is passed by name and fills the request type; a body it cannot read
  // returns before a rating is stored.
  auto request = TRY(http::body<RatingRequest>(ctx.req, read_rating_request));
  return Response::json(
      to_json(TRY(rate_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub, request.rating))));
}

Result<Response> unrate_page(Ctx& ctx) {
  return Response::json(to_json(TRY(unrate_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub))));
}

Result<Response> clear_page_details(Ctx& ctx) {
  auto request = TRY(http::body<ClearDetailsRequest>(ctx.req, read_clear_details_request));
  // The whole request is handed on, so the choice of what to clear is made in clear_details_for.
  return Response::json(
      to_json(TRY(clear_details_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub, request))));
}

Result<Response> get_page_tags(Ctx& ctx) {
  return Response::json(to_json_array(TRY(tags_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub))));
}

Result<Response> attach_page_tag(Ctx& ctx) {
  auto tag_id = TRY(http::body<std::string>(ctx.req, [](BodyReader& reader) { return reader.req_string("tag_id"); }));
  // Attaching and detaching both answer with an array of tags, the same form get_page_tags gives,
  // and not with the single tag.
  return Response::json(
      to_json_array(TRY(attach_tag_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub, tag_id))));
}

Result<Response> detach_page_tag(Ctx& ctx) {
  return Response::json(to_json_array(
      TRY(detach_tag_for(ctx.st(), DetailsOf::Page, ctx.param("id"), ctx.user().sub, ctx.param("tag_id")))));
}

Result<Response> list_page_comments(Ctx& ctx) {
  return Response::json(to_json_array(TRY(load_page_comments(ctx.st(), ctx.param("id"), ctx.user().sub))));
}

Result<Response> add_page_comment(Ctx& ctx) {
  // The JSON member is called "body", though it holds only the comment's text.
  auto text = TRY(http::body<std::string>(ctx.req, [](BodyReader& reader) { return reader.req_string("body"); }));
  return Response::json(to_json(TRY(insert_page_comment(ctx.st(), ctx.param("id"), ctx.user().sub, text))));
}

}  // namespace drelva::routes
