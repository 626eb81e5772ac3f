#pragma once
// Speech to text on the machine: `transcribe` loads a model once into the state's cache and
// runs one full pass over 16 kHz mono samples; `clean_transcript` drops the bracketed
// annotations the engine writes ("[BLANK_AUDIO]", "(laughs)") and tidies white space; and
// `transcribe_clip` is the one-shot route's operation over a Base64 PCM clip.
//
// The cache lock is held from the look-up through the inference, so every transcription of the
// process (one-shot and live) runs one after another and a model deletion waits for a running
// one. The segment texts are joined as raw bytes and decoded once, so a character the engine
// split across two segments stays one character.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drelva {
struct DictationState;
}

namespace drelva::dictation {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kMaxClipSamples = 30 * kSampleRate;  // 30 s
inline constexpr std::size_t kMinClipSamples = kSampleRate / 4;   // 0.25 s

// A failed transcription: the message the caller shows, and whether it was the model file that
// could not be loaded (every later utterance would fail the same way, so a live session ends).
struct TranscribeFailure {
  std::string message;
  bool model_unloadable = false;
};

// The text, or why there is none.
std::expected<std::string, TranscribeFailure> transcribe(DictationState& state, std::string_view model_id,
                                                   const std::filesystem::path& model_file,
                                                   std::span<const float> samples,
                                                   const std::optional<std::string>& language,
                                                   const std::optional<std::string>& prompt);

std::string clean_transcript(std::string_view text);

// Little-endian signed 16-bit PCM to samples in [-1, 1); a last odd byte is ignored.
std::vector<float> pcm16_to_samples(std::span<const unsigned char> bytes);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Absent, empty and "auto" all mean detection (nullopt).
std::optional<std::string> requested_language(const std::optional<std::string>& language);

struct TranscribeRequest {
  std::string model;
  std::string audio;  // Base64 of the PCM clip
  std::optional<std::string> language;
  std::optional<std::string> prompt;
};

// The checks of the one-shot route in their order (model, Base64, length, short clip, file on
// disk), then the cleaned text. Every failure but the unknown model (404) is a 400.
Result<std::string> transcribe_clip(DictationState& state, const TranscribeRequest& request);

}  // namespace drelva::dictation
