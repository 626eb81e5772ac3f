/*
 * Hands the comment's id and the caller's `sub` claim to the domain calls that do the work; TRY
 * returns their error, so a success reply means the change went through.
 */
#include "routes/comments.h"

#include "domain/details.h"
#include "domain/responses.h"

namespace drelva::routes {

Result<http::Response> update_comment(http::Ctx& ctx) {
  auto text =
      TRY(http::body<std::string>(ctx.req, [](http::BodyReader& reader) { return reader.req_string("body"); }));
  return http::Response::json(to_json(TRY(change_comment_body(ctx.st(), ctx.param("id"), ctx.user().sub, text))));
}

Result<http::Response> delete_comment(http::Ctx& ctx) {
  TRY(delete_comment_row(ctx.st(), ctx.param("id"), ctx.user().sub));
  return http::Response::deleted();
}

}  // namespace drelva::routes
