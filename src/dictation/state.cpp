#include "dictation/state.h"

#include "dictation/session.h"

namespace drelva {

DictationState::DictationState() : engine(dictation::make_whisper_engine()) {}

DictationState::~DictationState() {
  // Close a listening microphone so its capture thread sees the end, then wait for every
  // capture thread (they finish their last utterance) and the download task.
  dictation::stop_recording(*this);
  std::vector<dictation::CaptureThread> threads;
  {
    std::lock_guard lock(threads_mutex);
    threads = std::move(capture_threads);
  }
  threads.clear();
  if (download_thread.joinable()) {
    download_thread.request_stop();
    download_thread.join();
  }
}

}  // namespace drelva
