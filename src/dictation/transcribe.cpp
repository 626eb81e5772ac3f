/*
 * Turns audio into text by running the state's speech engine under the model-cache lock. A
 * one-shot clip passes Base64 decoding, PCM conversion and the length and download checks before
 * `transcribe` gets its samples, and the text that comes back goes through `clean_transcript`.
 * `transcribe` loads a model when the cache is empty or holds another id, and takes a new decoding
 * state for each call. Failures travel back as messages; `model_unloadable` is set only when the
 * engine's load gave no model.
 */
#include "dictation/transcribe.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "dictation/models.h"
#include "dictation/state.h"
#include "util/base64.h"
#include "util/text.h"

namespace drelva::dictation {
namespace {

constexpr int kMaxThreads = 8;
constexpr int kThreadsWhenUnknown = 4;
constexpr const char* kNoContext = "Failed to create a new whisper context.";

int inference_threads(int cap) {
  const unsigned reported = std::thread::hardware_concurrency();
  const int threads = reported == 0 ? kThreadsWhenUnknown : static_cast<int>(reported);
  // The state's cap can only lower the count, and the outer max keeps a zero or negative cap from
  // reaching the engine: 16 hardware threads with a cap of 8 give 8, with a cap of 1 give 1.
  return std::max(1, std::min({threads, kMaxThreads, cap}));
}

// The engine passes language and prompt on as C strings, where an embedded NUL would cut off
// everything after it; dropping the NUL keeps the rest.
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

std::string describe_code(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// Also the error mapper for the engine's calls below. It leaves `model_unloadable` false, so a
// live session survives the failure.
TranscribeFailure failed(std::string_view detail) { return {fmt::format("transcription failed: {}", detail)}; }

// A file that does not load is most likely damaged (a download cut short, a disk error): the way
// out is a fresh download.
TranscribeFailure unloadable(std::string_view model_id, const std::filesystem::path& model_file) {
  return {fmt::format("couldn't load the speech model: {} Its file {} may be damaged: delete it (DELETE "
                      "/api/dictation/models/{}) and download it again.",
                      kNoContext, model_file.string(), model_id),
          true};
}

void append_code_point(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
  (void)error;
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

// U8_NEXT moves `i` past an ill-formed sequence and gives a negative code point, so the loop
// always advances: "a", a stray 0xFF and "b" become "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// Two passes: the first drops bracketed text, the second squeezes white space. "[BLANK_AUDIO]
// Hello  (laughs) world" is first " Hello   world", then "Hello world".
std::string clean_transcript(std::string_view text) {
  // Brackets are ASCII, so they never sit inside a multi-byte character: a byte walk is exact.
  std::string kept;
  kept.reserve(text.size());
  // One depth serves both bracket kinds, so "(a]" closes too, and an opener that is never closed
  // drops the rest of the text.
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // A closer with nothing open is ordinary text and stays.
      if (depth == 0) kept += c;
      else --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  const std::string valid = utf8_lossy(kept);
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  std::string out;
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (u_isUWhiteSpace(c)) {
      // A run of white space is only remembered here and written as one space before the next
      // visible character, so leading and trailing runs leave nothing.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    append_code_point(out, c);
  }
  return out;
}

std::vector<float> pcm16_to_samples(std::span<const unsigned char> bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The 16-bit pattern is built unsigned and then reread as signed: bytes 00 80 make 0x8000,
    // which is -32768 and ends as -1.0; FF 7F make 32767, just under 1.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

std::optional<std::string> requested_language(const std::optional<std::string>& language) {
  if (!language || language->empty() || *language == "auto") return std::nullopt;
  return language;
}

std::expected<std::string, TranscribeFailure> transcribe(DictationState& state, std::string_view model_id,
                                                   const std::filesystem::path& model_file,
                                                   std::span<const float> samples,
                                                   const std::optional<std::string>& language,
                                                   const std::optional<std::string>& prompt) {
  std::lock_guard lock(state.model_mutex);
  if (!state.loaded_model || state.loaded_model->id != model_id) {
    // The cache lets go of the old model before the new one loads, so it never holds two. If the
    // load then fails the cache stays empty and the next call tries again.
    state.loaded_model.reset();
    if (!is_valid_utf8(model_file.native()))
      return std::unexpected(TranscribeFailure{"the model path isn't valid UTF-8"});
    auto model = state.engine->load(model_file.native());
    if (!model) return std::unexpected(unloadable(model_id, model_file));
    state.loaded_model = CachedModel{std::string(model_id), std::move(model)};
  }
  // The reference stays good because the cache keeps the model and the lock is held until return.
  LoadedModel& model = *state.loaded_model->model;
  auto decoding = state.engine->new_state(model);
  if (!decoding) return std::unexpected(TranscribeFailure{kNoContext});

  DecodeOptions options;
  options.threads = inference_threads(state.max_inference_threads);
  options.language = language ? without_nul(*language) : "auto";
  // A blank prompt counts as none, which reaches the library as a null pointer.
  if (prompt && !is_blank(*prompt)) options.prompt = without_nul(*prompt);

  if (samples.empty()) return std::unexpected(failed("Input sample buffer was empty."));
  auto code = TRY_MAP(state.engine->full(model, *decoding, samples, options), failed);
  if (code != 0) return std::unexpected(failed(describe_code(code)));

  auto texts = TRY_MAP(state.engine->segments(*decoding), failed);
  std::string joined;
  for (const auto& text : texts) {
    if (!text) return std::unexpected(TranscribeFailure{"Whisper returned a null pointer."});
    joined += *text;
  }
  return utf8_lossy(joined);
}

Result<std::string> transcribe_clip(DictationState& state, const TranscribeRequest& request) {
  const SpeechModel* model = TRY(speech_model(request.model));
  auto bytes = base64_decode(request.audio);
  if (!bytes) return fail(AppError::bad_request("audio isn't valid base64"));
  const std::vector<float> samples = pcm16_to_samples(*bytes);
  if (samples.size() > kMaxClipSamples)
    return fail(AppError::bad_request(
        fmt::format("send at most {} seconds of audio at a time", kMaxClipSamples / kSampleRate)));
  // Under 4000 samples the answer is an empty text, not an error, and it comes before the download
  // check, so it succeeds even when the model isn't on disk.
  if (samples.size() < kMinClipSamples) return std::string();
  const auto language = requested_language(request.language);
  if (!is_downloaded(state.models_dir, *model))
    return fail(AppError::bad_request(fmt::format("The {} speech model isn't downloaded yet.", model->label)));
  // Exceptions thrown during the work, such as a failed allocation, are turned into an ordinary
  // error answer instead of leaving the route.
  try {
    auto text = TRY_MAP(transcribe(state, model->id, model_path(state.models_dir, *model), samples, language,
                                   request.prompt),
                        [](TranscribeFailure failure) { return AppError::bad_request(std::move(failure.message)); });
    return clean_transcript(text);
  } catch (const std::exception& e) {
    return fail(AppError::bad_request(fmt::format("transcription task panicked: {}", e.what())));
  } catch (...) {
    return fail(AppError::bad_request("transcription task panicked: unknown exception"));
  }
}

}  // namespace drelva::dictation
