#pragma once
// Cuts 16 kHz sound into utterances at pauses, one 0.1 s frame (1,600 samples) at a time.
//
// A frame is speech when its loudness (RMS) reaches the larger of three times the noise floor
// and 0.004. The floor starts at the first frame's loudness (so that frame is always silent),
// drops at once to a quieter frame and creeps 1 % towards a louder one. Speech followed by
// 0.8 s of silence, or 20 s of sound, makes an utterance; while nobody speaks only the newest
// 0.4 s are kept as lead-in. The segmenter is pure arithmetic, so tests drive it with synthetic
// frames and the benchmark times it.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace drelva::dictation {

inline constexpr std::size_t kFrameSamples = 1600;
inline constexpr float kHeardLevel = 0.0001f;
inline constexpr float kMinSpeechLevel = 0.004f;
inline constexpr std::size_t kSilenceCut = 12800;    // 0.8 s
inline constexpr std::size_t kMaxUtterance = 320000;  // 20 s
inline constexpr std::size_t kLeadIn = 6400;          // 0.4 s

class Segmenter {
 public:
  // Adds a chunk; returns the utterances it completed, in order.
  std::vector<std::vector<float>> feed(std::span<const float> chunk);
  // At the end of the stream: the current utterance with the leftover samples, when it holds
  // speech.
  std::optional<std::vector<float>> finish();

  float level() const { return level_; }
  bool heard_sound() const { return heard_sound_; }

 private:
  void frame(std::span<const float> samples, std::vector<std::vector<float>>& done);
  void cut(std::vector<std::vector<float>>& done);

  std::vector<float> leftover_;
  std::vector<float> utterance_;
  bool in_speech_ = false;
  std::size_t silence_ = 0;
  std::optional<float> floor_;
  float level_ = 0.0f;
  bool heard_sound_ = false;
};

}  // namespace drelva::dictation
