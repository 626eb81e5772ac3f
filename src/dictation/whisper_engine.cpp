/*
 * Runs speech recognition through whisper.cpp behind the engine interface. Loading gives a model
 * without decoding state; a state is then made for it, a full pass writes its result into that
 * state, and the segment texts are read from there. The model and state classes own the library's
 * pointers and free them when destroyed. What a library call throws is caught in the method that
 * made it and becomes a null result or an error text.
 */
#include <exception>
#include <mutex>
#include <string_view>

#include <ggml.h>
#include <whisper.h>

#include "dictation/engine.h"
#include "base/log.h"
#include "util/exception.h"

namespace drelva::dictation {
namespace {

constexpr std::string_view kEngineLog = "ts_drelva_lib::dictation::whisper";
constexpr std::size_t kDtwMemorySize = 128u * 1024 * 1024;

// The libraries' messages arrive in pieces ending in a newline; each piece is one log event.
void forward_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // A piece that held only line ends would otherwise become an empty log event.
  if (message.empty()) return;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: log::error(kEngineLog, "{}", message); break;
    case GGML_LOG_LEVEL_WARN: log::warn(kEngineLog, "{}", message); break;
    // The library's info messages are logged one level lower, as debug; levels not named here,
    // continued pieces included, go to trace.
    case GGML_LOG_LEVEL_INFO: log::debug(kEngineLog, "{}", message); break;
    default: log::trace(kEngineLog, "{}", message); break;
  }
}

// Takes over the context and frees it when the last shared owner lets go. Decoding reads the
// context, so a model must outlive the passes run on it.
class WhisperModel final : public LoadedModel {
 public:
  explicit WhisperModel(whisper_context* context) : context(context) {}
  ~WhisperModel() override { whisper_free(context); }
  whisper_context* context;
};

class WhisperState final : public DecodingState {
 public:
  explicit WhisperState(whisper_state* state) : state(state) {}
  ~WhisperState() override { whisper_free_state(state); }
  whisper_state* state;
};

class WhisperEngine final : public SpeechEngine {
 public:
  std::shared_ptr<LoadedModel> load(const std::string& path) override {
    static std::once_flag logs_installed;
    // The log callbacks are global to the libraries, so they are set once for the process, before
    // the first model loads and starts to report.
    std::call_once(logs_installed, [] {
      whisper_log_set(forward_log, nullptr);
      ggml_log_set(forward_log, nullptr);
    });
    try {
      whisper_context_params params = whisper_context_default_params();
      params.use_gpu = true;  // the CPU build falls back to the CPU by itself
      params.flash_attn = false;
      params.gpu_device = 0;
      params.dtw_token_timestamps = false;
      params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
      params.dtw_n_top = -1;
      params.dtw_aheads = {0, nullptr};
      params.dtw_mem_size = kDtwMemorySize;
      // This variant allocates no decoding state with the context; `new_state` makes one for each
      // transcription.
      whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
      if (!context) return nullptr;
      return std::make_shared<WhisperModel>(context);
    } catch (...) {
      log::warn(kEngineLog, "loading the speech model threw: {}", exception_text());
      return nullptr;
    }
  }

  // The casts here and below do not check the type: models and states must come from this engine.
  std::unique_ptr<DecodingState> new_state(LoadedModel& model) override {
    try {
      whisper_state* state = whisper_init_state(static_cast<WhisperModel&>(model).context);
      if (!state) return nullptr;
      return std::make_unique<WhisperState>(state);
    } catch (...) {
      log::warn(kEngineLog, "making a decoding state threw: {}", exception_text());
      return nullptr;
    }
  }

  // A non-zero code from the library is a normal return value here, which `transcribe` turns into
  // a message; the error side carries only what was thrown.
  std::expected<int, std::string> full(LoadedModel& model, DecodingState& state, std::span<const float> samples,
                                       const DecodeOptions& options) override {
    try {
      whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
      params.greedy.best_of = 1;
      params.n_threads = options.threads;
      params.print_special = false;
      params.print_progress = false;
      params.print_realtime = false;
      params.print_timestamps = false;
      params.suppress_blank = true;
      params.suppress_nst = true;
      // The library gets borrowed pointers into `options`, which the caller keeps alive until the
      // pass returns.
      params.language = options.language.c_str();
      params.initial_prompt = options.prompt ? options.prompt->c_str() : nullptr;
      return whisper_full_with_state(static_cast<WhisperModel&>(model).context,
                                     static_cast<WhisperState&>(state).state, params, samples.data(),
                                     static_cast<int>(samples.size()));
    } catch (...) {
      return std::unexpected(exception_text());
    }
  }

  std::expected<std::vector<std::optional<std::string>>, std::string> segments(DecodingState& state) override {
    try {
      whisper_state* raw = static_cast<WhisperState&>(state).state;
      std::vector<std::optional<std::string>> texts;
      const int count = whisper_full_n_segments_from_state(raw);
      for (int i = 0; i < count; ++i) {
        // The text belongs to the decoding state, so it is copied to outlive it. A null becomes
        // nullopt, since a string can't be built from one, and `transcribe` reports it.
        const char* text = whisper_full_get_segment_text_from_state(raw, i);
        if (text) texts.emplace_back(text);
        else texts.emplace_back(std::nullopt);
      }
      return texts;
    } catch (...) {
      return std::unexpected(exception_text());
    }
  }
};

}  // namespace

std::shared_ptr<SpeechEngine> make_whisper_engine() { return std::make_shared<WhisperEngine>(); }

}  // namespace drelva::dictation
