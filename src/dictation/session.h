#pragma once
// Live dictation: a session listens to the audio source until stopped, cuts the sound into
// utterances (segmenter.h) on its capture thread and transcribes each as soon as it ends. The
// web interface starts it, polls it for new text and the input level, and stops it.
//
// One session slot for the process. A start holds the state's start lock from the "is a
// session listening" check to the claim of the slot, so two overlapping starts cannot both open
// a microphone (the loser hears "Dictation is already running."). A stop clears `listening`
// first and the capture thread writes `level` only while listening, so a stopped session shows 0.
// A failed transcription is reported in `error` and the session goes on, except when the model
// file does not load: the session then stops itself (as a stop does) and finishes, its `error`
// naming the file and how to download it again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/audio.h"
#include "base/error.h"
#include "util/json.h"

namespace drelva {
struct DictationState;
}

namespace drelva::dictation {

struct SessionState {
  bool listening = true;
  float level = 0.0f;
  bool heard_sound = false;
  bool transcribing = false;
  std::vector<std::string> segments;
  bool finished = false;
  std::optional<std::string> error;
};

struct DictationSession {
  std::mutex recording_mutex;
  std::unique_ptr<Recorder> recorder;
  std::mutex state_mutex;
  SessionState state;
};

struct StartSessionRequest {
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
};

Status start_session(DictationState& state, const StartSessionRequest& request);
// The session's state with the first `after` segments left out; null before any start.
ojson poll_session(DictationState& state, std::uint64_t after);
// Stops the current session's microphone (waits for the stream to close); nothing without one.
void stop_recording(DictationState& state);

// The capture thread's context text as a prompt: its last 200 characters.
std::string prompt_tail(const std::string& context);

ojson to_json(const SessionState& state);

}  // namespace drelva::dictation
