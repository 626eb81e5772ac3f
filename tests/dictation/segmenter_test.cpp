// Cutting sound into utterances, driven frame by frame with synthetic loudness.
#include <gtest/gtest.h>

#include "dictation/segmenter.h"

namespace drelva::dictation {
namespace {

// One 0.1 s frame whose RMS is `level` (a constant signal).
std::vector<float> frame(float level, std::size_t frames = 1) { return std::vector<float>(kFrameSamples * frames, level); }

struct FrameRun {
  Segmenter segmenter;
  std::vector<std::vector<float>> utterances;
  void feed(float level, std::size_t frames = 1) {
    for (std::size_t i = 0; i < frames; ++i)
      for (auto& u : segmenter.feed(frame(level))) utterances.push_back(std::move(u));
  }
};

TEST(Segmenter, TheFirstFrameIsSilentWhateverItsLoudness) {
  FrameRun run;
  run.feed(0.5f);           // sets the floor at 0.5: nothing is louder than three times that
  run.feed(0.0f, 20);
  EXPECT_TRUE(run.utterances.empty());
  EXPECT_FALSE(run.segmenter.finish());
}

TEST(Segmenter, EightSilentFramesAfterSpeechCutSevenDoNot) {
  for (std::size_t silent : {7u, 8u}) {
    FrameRun run;
    run.feed(0.0f, 10);  // 1 s of quiet: the floor is 0, lead-in kept at 0.4 s
    run.feed(0.1f, 5);   // speech
    run.feed(0.0f, silent);
    if (silent == 7) {
      EXPECT_TRUE(run.utterances.empty());
    } else {
      ASSERT_EQ(run.utterances.size(), 1u);
      EXPECT_EQ(run.utterances[0].size(), kLeadIn + 5 * kFrameSamples + 8 * kFrameSamples);
    }
  }
}

TEST(Segmenter, SteadyNoiseRaisesTheThreshold) {
  FrameRun run;
  run.feed(0.01f, 300);  // the floor creeps to the noise
  run.feed(0.025f, 10);  // below three times the floor
  run.feed(0.01f, 10);
  EXPECT_TRUE(run.utterances.empty());
  run.feed(0.05f, 3);
  run.feed(0.01f, 8);
  EXPECT_EQ(run.utterances.size(), 1u);
}

TEST(Segmenter, ContinuousSpeechIsCutEveryTwentySecondsWithoutLeadIn) {
  FrameRun run;
  run.feed(0.0f);
  // 45 s of speech; a short dip every second keeps the floor down, as pauses between words do.
  for (int k = 1; k <= 450; ++k) run.feed(k % 10 == 0 ? 0.0f : 0.2f);
  ASSERT_EQ(run.utterances.size(), 2u);
  EXPECT_EQ(run.utterances[0].size(), kMaxUtterance);  // one quiet frame of lead-in, then speech
  EXPECT_EQ(run.utterances[1].size(), kMaxUtterance);  // no lead-in
  auto rest = run.segmenter.finish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 51 * kFrameSamples);
}

TEST(Segmenter, FinishingMidSpeechKeepsTheLeftoverSamples) {
  Segmenter segmenter;
  segmenter.feed(frame(0.0f, 3));
  segmenter.feed(frame(0.3f, 2));
  std::vector<float> tail(700, 0.3f);
  segmenter.feed(tail);
  auto last = segmenter.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 5 * kFrameSamples + 700);
}

TEST(Segmenter, HeardSoundNeedsMoreThanTheFaintestLevel) {
  Segmenter segmenter;
  segmenter.feed(frame(0.0001f, 5));
  EXPECT_FALSE(segmenter.heard_sound());
  segmenter.feed(frame(0.0002f));
  EXPECT_TRUE(segmenter.heard_sound());
  segmenter.feed(frame(0.0f, 5));
  EXPECT_TRUE(segmenter.heard_sound());
  EXPECT_EQ(segmenter.level(), 0.0f);
}

}  // namespace
}  // namespace drelva::dictation
