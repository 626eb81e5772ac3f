#include "routes/texts.h"

#include "responses.h"
#include "state.h"
#include "../texts.h"  // the texts module, not this directory's header

namespace drelva::routes {

namespace {

http::Response text_reply(const Result<Text>& t) {
  if (!t) return respond_text(fail(t.error()));
  return respond_text(text_response(*t));
}

}  // namespace

http::Response get_widget_text(http::Ctx& ctx) {
  return text_reply(get_text(ctx.st(), ctx.user().sub, ctx.param("id")));
}

http::Response put_widget_text(http::Ctx& ctx) {
  auto body = http::read_body<UpdateTextRequest>(ctx.req, read_update_text_request);
  if (!body) return body.error();
  return text_reply(save_text(ctx.st(), ctx.user().sub, ctx.param("id"), *body));
}

http::Response list_widget_text_versions(http::Ctx& ctx) {
  auto versions = list_text_versions(ctx.st(), ctx.user().sub, ctx.param("id"));
  if (!versions) return http::Response::error(versions.error());
  return http::Response::json(to_json_array(*versions));
}

http::Response restore_widget_text_version(http::Ctx& ctx) {
  return text_reply(restore_text_version(ctx.st(), ctx.user().sub, ctx.param("id"), ctx.param("version_id")));
}

}  // namespace drelva::routes
