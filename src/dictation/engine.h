#pragma once
// The speech engine behind transcription, in the steps transcription makes: load a model, make
// a decoding state, run one full pass over the samples, read the segment texts; a handle's
// destructor frees it. An interface so unit tests can script answers and failures (a fake)
// while the product and the engine tests run whisper.cpp (make_whisper_engine).
//
// No call throws. whisper.cpp throws C++ exceptions through its C API, so the adapter catches
// around every call: in `load` and `new_state` an exception counts as their null result, in
// `full` and `segments` it becomes the failure text. Turning codes into messages is the
// caller's (transcribe.h), so the fake and the real engine share that wording.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drelva::dictation {

// A loaded model (whisper_context); destroying it frees the context.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
};

// One call's decoding state (whisper_state); destroying it frees the state.
class DecodingState {
 public:
  virtual ~DecodingState() = default;
};

struct DecodeOptions {
  int threads = 1;
  std::string language = "auto";      // NULs removed
  std::optional<std::string> prompt;  // initial prompt, NULs removed; none when absent
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // nullptr when the model cannot be loaded.
  virtual std::shared_ptr<LoadedModel> load(const std::string& path) = 0;
  // nullptr when no state can be made.
  virtual std::unique_ptr<DecodingState> new_state(LoadedModel& model) = 0;
  // The engine's result code (0 for success), or the text of an exception.
  virtual std::expected<int, std::string> full(LoadedModel& model, DecodingState& state,
                                               std::span<const float> samples, const DecodeOptions& options) = 0;
  // The raw bytes of each segment's text, nullopt for a null text; or the text of an exception.
  virtual std::expected<std::vector<std::optional<std::string>>, std::string> segments(DecodingState& state) = 0;
};

// whisper.cpp, CPU; installs the library's log callbacks once per process on first use.
std::shared_ptr<SpeechEngine> make_whisper_engine();

}  // namespace drelva::dictation
