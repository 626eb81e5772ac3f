#pragma once
// Process-wide dictation state, shared by every workspace so a loaded model and a running
// session survive workspace switches. Made once by the setup hook; each part has its own lock,
// taken one at a time and held only for a few field reads or writes, except the model cache's,
// which transcription holds through the inference so transcriptions run one after another.
//
// The state owns the threads dictation starts (the download task and every capture thread), so
// destroying it stops and joins them: an unfinished download is abandoned, a listening session's
// microphone is closed.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/engine.h"
#include "dictation/models.h"
#include "base/error.h"

namespace drelva {

namespace dictation {
class AudioSource;
struct DictationSession;

struct CachedModel {
  std::string id;
  std::shared_ptr<LoadedModel> model;
};

// Makes the audio source a session records from; by default the microphone, or the WAV file
// named by DRELVA_DICTATION_WAV.
using AudioSourceFactory = std::function<std::unique_ptr<AudioSource>()>;

struct CaptureThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
}  // namespace dictation

struct DictationState {
  DictationState();
  ~DictationState();
  DictationState(const DictationState&) = delete;
  DictationState& operator=(const DictationState&) = delete;

  std::filesystem::path models_dir;  // "whisper" inside the data folder
  std::mutex mutex;

  std::shared_ptr<dictation::SpeechEngine> engine;  // whisper.cpp; tests put a fake here
  // Inference threads are min(hardware threads, 8, this). ggml's workers spin at barriers, so
  // on an oversubscribed machine (a parallel test run) more threads are far slower; tests set 1.
  int max_inference_threads = 8;
  dictation::AudioSourceFactory audio_source;       // empty: the default source

  // The download slot: empty until the first download, then the latest one's record. The task
  // notifies `download_ended` once its record says done; `download_cancelled` says the running
  // one's model was deleted (its stop was asked for by the delete, not by the closing state).
  std::mutex download_mutex;
  std::condition_variable download_ended;
  std::optional<dictation::DownloadProgress> download;
  bool download_cancelled = false;
  std::jthread download_thread;

  // The loaded-model cache; held through each transcription.
  std::mutex model_mutex;
  std::optional<dictation::CachedModel> loaded_model;

  // The session slot, and the lock that makes "check nobody listens, then claim the slot" one
  // step for overlapping starts.
  std::mutex session_mutex;
  std::shared_ptr<dictation::DictationSession> session;
  std::mutex start_mutex;

  // Capture threads; finished ones are reaped when a new one starts.
  std::mutex threads_mutex;
  std::vector<dictation::CaptureThread> capture_threads;
};
using DictationHandle = std::shared_ptr<DictationState>;

}  // namespace drelva
