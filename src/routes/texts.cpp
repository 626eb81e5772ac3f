/*
 * Reads, saves, lists and restores the text of a widget for the signed-in user. Reading, saving
 * and restoring all end in text_reply, so a client gets the same shape whichever way it obtained
 * the current text. Only listing the versions answers with an array.
 */
#include "routes/texts.h"

#include "domain/texts.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "util/crash_point.h"

namespace drelva::routes {

namespace {

using http::BodyReader;
using http::Ctx;
using http::Response;

// Only `content` is required. The other two forms stay nullopt when absent, and save_text receives
// that distinction.
UpdateTextRequest read_update_text_request(BodyReader& r) {
  UpdateTextRequest request;
  request.content = r.req_string("content");
  request.content_json = r.opt_string("content_json");
  request.yjs_update = r.opt_string("yjs_update");
  return request;
}

Response text_reply(const Text& text) { return Response::json(to_json(text_response(text))); }

}  // namespace

Result<Response> get_widget_text(Ctx& ctx) { return text_reply(TRY(get_text(ctx.st(), ctx.user().sub, ctx.param("id")))); }

Result<Response> put_widget_text(Ctx& ctx) {
  // Stands before the body is read, so a request held here has neither been parsed nor saved
  // anything.
  hold_point("text-saving");
  auto request = TRY(http::body<UpdateTextRequest>(ctx.req, read_update_text_request));
  return text_reply(TRY(save_text(ctx.st(), ctx.user().sub, ctx.param("id"), request)));
}

Result<Response> list_widget_text_versions(Ctx& ctx) {
  return Response::json(to_json_array(TRY(list_text_versions(ctx.st(), ctx.user().sub, ctx.param("id")))));
}

Result<Response> restore_widget_text_version(Ctx& ctx) {
  // Both ids go down together: the widget as `id` and the version as `version_id`.
  return text_reply(TRY(restore_text_version(ctx.st(), ctx.user().sub, ctx.param("id"), ctx.param("version_id"))));
}

}  // namespace drelva::routes
