/*
 * Lists, creates and deletes the templates of the signed-in user. The user id comes from the
 * request's claims and is passed to every database call, never read from the body or path, so a
 * client cannot name another owner.
 */
#include "routes/templates.h"

#include "domain/responses.h"
#include "domain/state.h"
#include "domain/texts.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {
// Body of the create request; it exists only to carry the three fields from the reader to the
// insert.
struct CreateTemplateRequest {
  std::string name;
  std::string content;
  std::optional<std::string> content_json;
};
}  // namespace

Result<Response> list_templates(Ctx& ctx) {
  return Response::json(to_json_array(TRY(list_user_templates(*ctx.st().db, ctx.user().sub))));
}

Result<Response> create_template(Ctx& ctx) {
  auto request = TRY(http::body<CreateTemplateRequest>(ctx.req, [](http::BodyReader& reader) {
    CreateTemplateRequest body;
    body.name = reader.req_string("name");
    body.content = reader.req_string("content");
    // Optional, unlike `content`: when absent it stays nullopt and is passed on that way.
    body.content_json = reader.opt_string("content_json");
    return body;
  }));
  return Response::json(to_json(
      TRY(insert_template(*ctx.st().db, ctx.user().sub, request.name, request.content, request.content_json))));
}

Result<Response> delete_template(Ctx& ctx) {
  TRY(delete_template_row(*ctx.st().db, ctx.param("id"), ctx.user().sub));
  return Response::deleted();
}

}  // namespace drelva::routes
