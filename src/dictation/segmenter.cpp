/*
 * Turns a stream of sound chunks of varying length into whole utterances. feed joins each chunk to
 * the samples left from the last one and passes full frames to frame, which judges each against a
 * moving noise floor and calls cut when an utterance ends. finish comes last, to release speech
 * that is still open.
 */
#include "dictation/segmenter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace drelva::dictation {

namespace {
constexpr float kFloorFactor = 3.0f;
constexpr float kFloorRise = 0.01f;
}  // namespace

std::vector<std::vector<float>> Segmenter::feed(std::span<const float> chunk) {
  std::vector<std::vector<float>> done;
  leftover_.insert(leftover_.end(), chunk.begin(), chunk.end());
  std::size_t at = 0;
  while (leftover_.size() - at >= kFrameSamples) {
    frame(std::span<const float>(leftover_).subspan(at, kFrameSamples), done);
    at += kFrameSamples;
  }
  // With 1,000 samples left over and 2,500 new, two frames use 3,200 and 300 wait for the next
  // chunk.
  leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(at));
  return done;
}

void Segmenter::frame(std::span<const float> samples, std::vector<std::vector<float>>& done) {
  float squares = 0.0f;
  for (float s : samples) squares += s * s;
  const float loudness = std::sqrt(squares / static_cast<float>(kFrameSamples));
  if (loudness > kHeardLevel) heard_sound_ = true;

  const float floor_before = floor_.value_or(loudness);
  // Uses the floor from before this frame: at 0.002 the threshold is 0.006, so a frame of 0.01 is
  // speech and lifts the floor to just 0.00208.
  const float threshold = std::max(kFloorFactor * floor_before, kMinSpeechLevel);
  if (!floor_ || loudness < *floor_) floor_ = loudness;
  else floor_ = *floor_ + (loudness - *floor_) * kFloorRise;

  level_ = loudness;
  utterance_.insert(utterance_.end(), samples.begin(), samples.end());

  // The first frame's threshold is at least three times its own loudness, so it is silent.
  if (loudness >= threshold) {
    in_speech_ = true;
    silence_ = 0;
    if (utterance_.size() >= kMaxUtterance) cut(done);
  } else {
    silence_ += kFrameSamples;
    if (in_speech_) {
      // Eight silent frames in a row end the utterance, and they stay in it as its tail.
      if (silence_ >= kSilenceCut || utterance_.size() >= kMaxUtterance) cut(done);
    } else if (utterance_.size() > kLeadIn) {
      utterance_.erase(utterance_.begin(), utterance_.end() - static_cast<std::ptrdiff_t>(kLeadIn));
    }
  }
}

// Leaves floor_ alone, so the next utterance is judged by the noise level learned so far.
void Segmenter::cut(std::vector<std::vector<float>>& done) {
  done.push_back(std::move(utterance_));
  utterance_ = {};
  in_speech_ = false;
  silence_ = 0;
}

std::optional<std::vector<float>> Segmenter::finish() {
  utterance_.insert(utterance_.end(), leftover_.begin(), leftover_.end());
  leftover_.clear();
  if (!in_speech_) {
    utterance_.clear();
    return std::nullopt;
  }
  in_speech_ = false;
  silence_ = 0;
  return std::exchange(utterance_, {});
}

}  // namespace drelva::dictation
