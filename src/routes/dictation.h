#pragma once
// The dictation routes under /api/dictation: models and their downloads, the one-shot
// transcription of a clip, and the live session. Thin: each reads the request, calls one
// operation of src/dictation/, replies. All for any signed-in user; the state is the process's
// one DictationState, so every workspace sees the same models and session.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> dictation_status(http::Ctx& ctx);            // GET    /status
Result<http::Response> download_speech_model(http::Ctx& ctx);       // POST   /models/:id/download
Result<http::Response> delete_speech_model(http::Ctx& ctx);         // DELETE /models/:id
Result<http::Response> speech_download_progress(http::Ctx& ctx);    // GET    /download/progress
Result<http::Response> transcribe_clip_route(http::Ctx& ctx);       // POST   /transcribe
Result<http::Response> dictation_session(http::Ctx& ctx);           // GET    /session
Result<http::Response> start_dictation_session(http::Ctx& ctx);     // POST   /session/start
Result<http::Response> stop_dictation_session(http::Ctx& ctx);      // POST   /session/stop

}  // namespace drelva::routes
