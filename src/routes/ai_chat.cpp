/*
 * Answers the routes of the AI chat, the provider keys and the managed Ollama server, leaving the
 * work itself to the ai functions. The chat routes check access to the widget before they read a
 * body. Slow work is split in two: the handler makes a deferred reply, submits a task to the wait
 * pool and returns, and the task completes the reply later. Such tasks capture the shared state
 * and their own copies of the request's values, not ctx.
 */
#include "routes/ai_chat.h"

#include "ai/api_keys.h"
#include "ai/chat.h"
#include "ai/ollama_manager.h"
#include "ai/ollama_models.h"
#include "ai/wait_pool.h"
#include "http/deferred.h"
#include "domain/permissions.h"
#include "domain/state.h"

namespace drelva::routes {

using http::Ctx;
using http::Response;

namespace {

struct Settings {
  std::string mode;
  std::optional<std::string> provider, model;
};

std::string read_content(http::BodyReader& r) { return r.req_string("content"); }

// Runs `work` on a thread of the wait pool and answers with its result when it is done.
template <typename F>
Result<Response> reply_when_done(Ctx& ctx, F work) {
  auto [reply, pending] = http::defer();
  // The captured state pointer keeps the state alive after the handler has returned. The stop
  // token is ignored, so work runs to its end once it has begun. If the submit fails, TRY answers
  // with that error and the deferred reply isn't used.
  TRY(ai::wait_pool().submit([pending, state = ctx.state, work = std::move(work)](std::stop_token) {
    pending.reply(work(*state));
  }));
  // A structured binding isn't moved implicitly on return, so the move is spelled out.
  return std::move(reply);
}

// An Ollama failure text as the routes answer it: 400 with the text.
Result<Response> no_content_or_400(std::expected<void, std::string>&& outcome) {
  TRY_MAP(std::move(outcome), AppError::bad_request);
  return Response::empty(204);
}

std::string read_model(http::BodyReader& r) { return r.req_string("model"); }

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
  // Answered directly: any mode other than "local", and "local" without a model. Only "local" with
  // a model goes on to the wait pool.
  if (s.mode != "local" || !s.model)
    return Response::json(TRY(ai::update_settings(ctx.st(), ctx.param("id"), s.mode, s.provider, s.model)));
  // Local mode with a model installs, starts and warms the local server first: minutes, maybe.
  return reply_when_done(ctx, [widget = ctx.param("id"), s = std::move(s)](const AppState& state) -> Result<Response> {
    return Response::json(TRY(ai::update_settings(state, widget, s.mode, s.provider, s.model)));
  });
}

Result<Response> send_ai_chat_message(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Write));
  auto content = TRY(http::body<std::string>(ctx.req, read_content));
  // This check and the session lookup run before anything is deferred, so bad content or a missing
  // session is answered at once and takes no pool thread.
  TRY(ai::check_content(content));
  // Only the success of the lookup matters here; its value is dropped.
  TRY(ai::find_session(ctx.st(), ctx.param("id")));
  auto [reply, later] = http::defer();
  // Submits directly instead of through reply_when_done because send_message needs the stop token.
  TRY(ai::wait_pool().submit([later, state = ctx.state, widget = ctx.param("id"), user = ctx.user().sub,
                              content = std::move(content)](std::stop_token stop) {
    auto sent = ai::send_message(*state, widget, user, content, stop);
    // The handler has no part in the outcome any more, so the task has to turn a failure into a
    // response itself.
    later.reply(sent ? Response::json(*sent) : Response::error(sent.error()));
  }));
  return std::move(reply);
}

Result<Response> feed_ai_chat_message(Ctx& ctx) {
  TRY(require_widget_access(ctx.st(), ctx.param("id"), ctx.user().sub, AccessLevel::Write));
  auto content = TRY(http::body<std::string>(ctx.req, read_content));
  // Runs within the request, with no deferred reply, unlike a send.
  return Response::json(TRY(ai::feed_message(ctx.st(), ctx.param("id"), content)));
}

// The key routes take the user from the signed-in claims and never from the request, so a caller
// reaches only their own keys.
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

Result<Response> ollama_status_route(Ctx& ctx) {
  ojson status = ojson::object();
  status["installed"] = ai::ollama_installed(ctx.st());
  status["running"] = ai::ollama_running(ctx.st());
  return Response::json(status);
}

Result<Response> ollama_start_route(Ctx& ctx) {
  return reply_when_done(ctx, [](const AppState& state) { return no_content_or_400(ai::start_ollama(state)); });
}

Result<Response> ollama_stop_route(Ctx& ctx) { return no_content_or_400(ai::stop_ollama(ctx.st())); }

Result<Response> ollama_models_route(Ctx& ctx) {
  return reply_when_done(ctx, [](const AppState& state) -> Result<Response> {
    // A failure to list becomes a 400 carrying its text, as for start, stop and delete.
    return Response::json(TRY_MAP(ai::list_ollama_models(state), AppError::bad_request));
  });
}

Result<Response> ollama_pull_route(Ctx& ctx) {
  auto model = TRY(http::body<std::string>(ctx.req, read_model));
  // Passes the shared pointer, not a reference, as the pull goes on after this reply;
  // ollama_progress_route reports how far it has come.
  return Response::json(ai::start_ollama_pull(ctx.state, model));
}

Result<Response> ollama_progress_route(Ctx& ctx) { return Response::json(ai::ollama_pull_progress(ctx.st())); }

Result<Response> ollama_delete_route(Ctx& ctx) {
  // The body is read here, before deferring, so a malformed one is refused at once and the task
  // owns its copy of the name.
  auto model = TRY(http::body<std::string>(ctx.req, read_model));
  return reply_when_done(ctx, [model = std::move(model)](const AppState& state) {
    return no_content_or_400(ai::delete_ollama_model(state, model));
  });
}

}  // namespace drelva::routes
