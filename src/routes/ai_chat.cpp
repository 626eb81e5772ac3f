#include "routes/ai_chat.h"

#include "ai/api_keys.h"
#include "ai/chat.h"
#include "ai/wait_pool.h"
#include "http/deferred.h"
#include "permissions.h"
#include "state.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {

struct Settings {
  std::string mode;
  std::optional<std::string> provider, model;
};

std::string read_content(http::BodyReader& r) { return r.req_string("content"); }

}  // namespace

Result<Response> get_ai_chat(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Read));
  return Response::json(TRY(ai::load_ai_chat_session(ctx.st(), ctx.param("id"))));
}

Result<Response> update_ai_chat_settings(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Write));
  auto s = TRY(http::body<Settings>(ctx.req, [](http::BodyReader& r) {
    return Settings{r.req_string("mode"), r.opt_string("provider"), r.opt_string("model")};
  }));
  return Response::json(TRY(ai::update_settings(ctx.st(), ctx.param("id"), s.mode, s.provider, s.model)));
}

Result<Response> send_ai_chat_message(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Write));
  auto content = TRY(http::body<std::string>(ctx.req, read_content));
  TRY(ai::check_content(content));
  TRY(ai::find_session(ctx.st(), ctx.param("id")));
  auto [reply, later] = http::defer();
  TRY(ai::wait_pool().submit([later, state = ctx.state, widget = ctx.param("id"), user = ctx.user().sub,
                              content = std::move(content)](std::stop_token stop) {
    auto sent = ai::send_message(*state, widget, user, content, stop);
    later.reply(sent ? Response::json(*sent) : Response::error(sent.error()));
  }));
  return std::move(reply);
}

Result<Response> feed_ai_chat_message(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Write));
  auto content = TRY(http::body<std::string>(ctx.req, read_content));
  return Response::json(TRY(ai::feed_message(ctx.st(), ctx.param("id"), content)));
}

Result<Response> list_api_keys_route(Ctx& ctx) {
  return Response::json(TRY(ai::list_api_keys(ctx.st(), ctx.user().sub)));
}

Result<Response> set_api_key_route(Ctx& ctx) {
  auto key = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("api_key"); }));
  return Response::json(TRY(ai::store_api_key(ctx.st(), ctx.user().sub, ctx.param("provider"), key)));
}

Result<Response> delete_api_key_route(Ctx& ctx) {
  return Response::json(TRY(ai::delete_api_key(ctx.st(), ctx.user().sub, ctx.param("provider"))));
}

}  // namespace drelva::routes
