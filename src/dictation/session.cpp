/*
 * Runs a dictation session: microphone sound goes through a channel to a capture thread, which
 * cuts it into utterances, transcribes them one by one and adds the text to a shared SessionState.
 * start_session sets this up, poll_session reads a copy and stop_recording closes the microphone.
 * Stopping does not end the thread directly: the closed recorder ends the channel, and the thread
 * then transcribes what is left and sets finished. The session's state_mutex guards the shared
 * record.
 */
#include "dictation/session.h"

#include <exception>
#include <string_view>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "dictation/models.h"
#include "dictation/segmenter.h"
#include "dictation/state.h"
#include "dictation/transcribe.h"
#include "base/log.h"
#include "util/exception.h"

namespace drelva::dictation {
namespace {

constexpr std::string_view kSessionLog = "ts_drelva_lib::dictation::session";
constexpr std::size_t kPromptCharacters = 200;

constexpr const char* kAlreadyRunning = "Dictation is already running.";
constexpr const char* kDenied =
    "Drelva isn't allowed to use the microphone. Turn Drelva on in System Settings → Privacy & Security → "
    "Microphone, then try again.";
constexpr const char* kRestricted = "This Mac's settings don't allow apps to use the microphone.";

struct CaptureContext {
  std::string model_id;
  std::filesystem::path model_file;
  std::optional<std::string> language;
  std::string context;
};

// Clears `listening` and closes the session's microphone (waits for its stream to close, which
// ends the audio channel).
void stop_session(DictationSession& session) {
  {
    std::lock_guard lock(session.state_mutex);
    session.state.listening = false;
    session.state.level = 0.0f;
  }
  std::unique_ptr<Recorder> recorder;
  {
    std::lock_guard lock(session.recording_mutex);
    // Moved out under the lock but destroyed after it, since closing waits for the stream; a
    // second caller finds null and has nothing to close.
    recorder = std::move(session.recorder);
  }
  recorder.reset();
}

// False when the session cannot go on: the model file does not load, so every utterance would
// fail alike while the microphone stayed open.
bool transcribe_utterance(DictationState& state, DictationSession& session, CaptureContext& capture,
                          const std::vector<float>& samples) {
  {
    std::lock_guard lock(session.state_mutex);
    session.state.transcribing = true;
  }
  const std::string prompt = prompt_tail(capture.context);
  auto text = transcribe(state, capture.model_id, capture.model_file, samples, capture.language, prompt);
  std::optional<std::string> cleaned;
  if (text) cleaned = clean_transcript(*text);
  {
    // Clearing transcribing and adding the segment under one lock means a poll never sees the work
    // ended without its text.
    std::lock_guard lock(session.state_mutex);
    session.state.transcribing = false;
    if (!text) {
      session.state.error = text.error().message;
    } else if (!cleaned->empty()) {
      capture.context += ' ';
      capture.context += *cleaned;
      session.state.segments.push_back(std::move(*cleaned));
    }
  }
  // Other errors cost just this utterance: the message is kept for the poll and listening goes on.
  if (text || !text.error().model_unloadable) return true;
  log::warn(kSessionLog, "dictation stopped: {}", text.error().message);
  stop_session(session);
  return false;
}

void capture_loop(DictationState& state, std::shared_ptr<AudioChannel> channel,
                  std::shared_ptr<DictationSession> session, CaptureContext capture) {
  Segmenter segmenter;
  bool going_on = true;
  while (going_on) {
    auto chunk = channel->receive();
    if (!chunk) break;
    for (const auto& utterance : segmenter.feed(*chunk)) {
      going_on = transcribe_utterance(state, *session, capture, utterance);
      if (!going_on) break;
    }
    std::lock_guard lock(session->state_mutex);
    // stop_session has set the level to 0; without this test a chunk still in the channel would
    // raise it again.
    if (session->state.listening) session->state.level = segmenter.level();
    session->state.heard_sound = segmenter.heard_sound();
  }
  if (going_on)
    if (auto last = segmenter.finish()) transcribe_utterance(state, *session, capture, *last);
  std::lock_guard lock(session->state_mutex);
  // Set after the final utterance is stored, so a poll that shows finished also has the full text.
  session->state.finished = true;
}

void spawn_capture_thread(DictationState& state, std::shared_ptr<AudioChannel> channel,
                          std::shared_ptr<DictationSession> session, CaptureContext capture) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // state is held by reference, so it must outlive the thread; the session is shared, so it
  // survives being replaced in state.session.
  std::jthread thread([&state, channel, session, capture = std::move(capture), ended]() mutable {
    try {
      capture_loop(state, std::move(channel), session, std::move(capture));
    } catch (...) {
      log::error(kSessionLog, "the capture thread failed: {}", exception_text());
      std::lock_guard lock(session->state_mutex);
      // Without these two lines an exception could leave transcribing true and finished false for
      // good.
      session->state.transcribing = false;
      session->state.finished = true;
    }
    ended->store(true);
  });
  std::lock_guard lock(state.threads_mutex);
  // Erasing an entry joins its thread, which is no real wait once ended is set; erasing a running
  // one would block here until its session was over.
  std::erase_if(state.capture_threads, [](const CaptureThread& t) { return t.ended->load(); });
  state.capture_threads.push_back({std::move(thread), std::move(ended)});
}

bool listening(const std::shared_ptr<DictationSession>& session) {
  if (!session) return false;
  std::lock_guard lock(session->state_mutex);
  return session->state.listening;
}

}  // namespace

std::string prompt_tail(const std::string& context) {
  // Walk back over 200 characters (code points) from the end.
  const auto* p = reinterpret_cast<const uint8_t*>(context.data());
  int32_t at = static_cast<int32_t>(context.size());
  for (std::size_t n = 0; n < kPromptCharacters && at > 0; ++n) {
    UChar32 c;
    // Steps back over one whole code point, so the cut never splits a character: 250 letters "č"
    // take 500 bytes, and at stops at 100, leaving 200 letters in 400 bytes. A shorter context
    // comes back whole.
    U8_PREV(p, 0, at, c);
    (void)c;
  }
  return context.substr(static_cast<std::size_t>(at));
}

ojson to_json(const SessionState& state) {
  ojson out = ojson::object();
  out["listening"] = state.listening;
  out["level"] = state.level;
  out["heard_sound"] = state.heard_sound;
  out["transcribing"] = state.transcribing;
  out["segments"] = state.segments;
  out["finished"] = state.finished;
  out["error"] = state.error ? ojson(*state.error) : ojson(nullptr);
  return out;
}

Status start_session(DictationState& state, const StartSessionRequest& request) {
  const SpeechModel* model = TRY(speech_model(request.model));
  auto language = requested_language(request.language);
  if (!is_downloaded(state.models_dir, *model))
    return fail(AppError::bad_request(fmt::format("The {} speech model isn't downloaded yet.", model->label)));

  // Held to the end of the call, so two starts can't both pass the check below and open two
  // microphones.
  std::lock_guard start(state.start_mutex);
  {
    std::shared_ptr<DictationSession> current;
    {
      std::lock_guard lock(state.session_mutex);
      current = state.session;
    }
    // A stopped session that is still transcribing doesn't block a new one; its thread keeps its
    // own reference and finishes.
    if (listening(current)) return fail(AppError::bad_request(kAlreadyRunning));
  }
  switch (ensure_microphone_permission()) {
    case MicrophonePermission::Granted: break;
    case MicrophonePermission::Denied: return fail(AppError::bad_request(kDenied));
    case MicrophonePermission::Restricted: return fail(AppError::bad_request(kRestricted));
  }

  auto channel = std::make_shared<AudioChannel>();
  std::expected<std::unique_ptr<Recorder>, std::string> recorder = std::unexpected(std::string());
  try {
    auto source = state.audio_source ? state.audio_source() : make_audio_source();
    recorder = start_microphone_thread(std::move(source), AudioSender(channel));
  } catch (...) {
    return fail(AppError::bad_request(fmt::format("the microphone start failed: {}", exception_text())));
  }
  auto started = TRY_MAP(std::move(recorder), AppError::bad_request);

  auto session = std::make_shared<DictationSession>();
  session->recorder = std::move(started);
  {
    // Published only once the microphone has started, so a failed start leaves the earlier session
    // in place for polling.
    std::lock_guard lock(state.session_mutex);
    state.session = session;
  }
  spawn_capture_thread(state, channel, session,
                       CaptureContext{std::string(model->id), model_path(state.models_dir, *model), language,
                                      request.prompt.value_or("")});
  return {};
}

ojson poll_session(DictationState& state, std::uint64_t after) {
  std::shared_ptr<DictationSession> session;
  {
    std::lock_guard lock(state.session_mutex);
    session = state.session;
  }
  if (!session) return nullptr;
  SessionState copy;
  {
    std::lock_guard lock(session->state_mutex);
    // Copied so that the lock is free while the JSON is built and the capture thread isn't held
    // up.
    copy = session->state;
  }
  // after counts the segments the caller already has: with 5 stored, 3 returns the last two, and 9
  // is capped at 5 and returns none.
  const std::size_t skip = std::min<std::uint64_t>(after, copy.segments.size());
  copy.segments.erase(copy.segments.begin(), copy.segments.begin() + static_cast<std::ptrdiff_t>(skip));
  return to_json(copy);
}

void stop_recording(DictationState& state) {
  std::shared_ptr<DictationSession> session;
  {
    std::lock_guard lock(state.session_mutex);
    session = state.session;
  }
  // The session stays in state after this, so text still being transcribed can be polled.
  if (session) stop_session(*session);
}

}  // namespace drelva::dictation
