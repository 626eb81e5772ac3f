/*
 * Connects the HTTP layer to the dictation operations. Bodies are turned into request structs by
 * the two readers below, and ids from the path are resolved to a model first, so a bad request or
 * an unknown model is answered before the shared state is touched.
 */
#include "routes/dictation.h"

#include "dictation/download.h"
#include "dictation/models.h"
#include "dictation/session.h"
#include "dictation/state.h"
#include "dictation/transcribe.h"
#include "domain/responses.h"
#include "domain/state.h"
#include "routes/request_readers.h"

namespace drelva::routes {
namespace {

// The reply of the routes that have nothing to report: deleting a model, starting a session and
// stopping one.
constexpr int kNoContent = 204;

// Dereferenced without a check, so the state must be in place before any of these routes runs. It
// can be changed through the const AppState because only the pointer belongs to that.
DictationState& dictation_state(http::Ctx& ctx) { return *ctx.st().dictation; }

// Model and audio are required; language and prompt may be left out.
dictation::TranscribeRequest read_transcribe_request(http::BodyReader& reader) {
  dictation::TranscribeRequest request;
  request.model = reader.req_string("model");
  request.audio = reader.req_string("audio");
  request.language = reader.opt_string("language");
  request.prompt = reader.opt_string("prompt");
  return request;
}

dictation::StartSessionRequest read_start_request(http::BodyReader& reader) {
  dictation::StartSessionRequest request;
  request.model = reader.req_string("model");
  request.language = reader.opt_string("language");
  request.prompt = reader.opt_string("prompt");
  return request;
}

}  // namespace

Result<http::Response> dictation_status(http::Ctx& ctx) {
  return http::Response::json(dictation::status_json(dictation_state(ctx)));
}

Result<http::Response> download_speech_model(http::Ctx& ctx) {
  const auto* model = TRY(dictation::speech_model(ctx.param("id")));
  // The reply carries the progress that start_download returns; later figures come from
  // speech_download_progress.
  auto progress = TRY(dictation::start_download(dictation_state(ctx), *model));
  return http::Response::json(dictation::to_json(progress));
}

Result<http::Response> delete_speech_model(http::Ctx& ctx) {
  const auto* model = TRY(dictation::speech_model(ctx.param("id")));
  TRY(dictation::delete_model(dictation_state(ctx), *model));
  return http::Response::empty(kNoContent);
}

Result<http::Response> speech_download_progress(http::Ctx& ctx) {
  return http::Response::json(dictation::progress_json(dictation_state(ctx)));
}

Result<http::Response> transcribe_clip_route(http::Ctx& ctx) {
  auto request = TRY(http::body<dictation::TranscribeRequest>(ctx.req, read_transcribe_request));
  auto text = TRY(dictation::transcribe_clip(dictation_state(ctx), request));
  ojson reply = ojson::object();
  reply["text"] = std::move(text);
  return http::Response::json(reply);
}

Result<http::Response> dictation_session(http::Ctx& ctx) {
  // The query is read first, so a malformed one fails without polling the session.
  const auto after = TRY(read_after_query(ctx.req));
  return http::Response::json(dictation::poll_session(dictation_state(ctx), after));
}

Result<http::Response> start_dictation_session(http::Ctx& ctx) {
  auto request = TRY(http::body<dictation::StartSessionRequest>(ctx.req, read_start_request));
  TRY(dictation::start_session(dictation_state(ctx), request));
  return http::Response::empty(kNoContent);
}

// Has no failure path of its own: the client gets 204 whether or not anything was being recorded.
Result<http::Response> stop_dictation_session(http::Ctx& ctx) {
  dictation::stop_recording(dictation_state(ctx));
  return http::Response::empty(kNoContent);
}

}  // namespace drelva::routes
