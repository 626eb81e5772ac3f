// From device buffers to 16 kHz mono: sample conversion, mix-down, the rate converter, the WAV
// source and the channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "dictation/audio.h"
#include "dictation/wav_fixture.h"
#include "support/temp_dir.h"

namespace drelva::dictation {
namespace {

TEST(ToMono, ConvertsEachFormatAndAveragesFrames) {
  const std::int16_t i16[] = {-32768, 32767, 16384, 0};
  auto a = to_mono(i16, 4, SampleFormat::I16, 1);
  EXPECT_EQ(a[0], -1.0f);
  EXPECT_LT(a[1], 1.0f);
  EXPECT_FLOAT_EQ(a[1], 32767.0f / 32768.0f);
  EXPECT_EQ(a[2], 0.5f);

  const std::int32_t i32[] = {2147483647, -2147483647 - 1, 1 << 30};
  auto b = to_mono(i32, 3, SampleFormat::I32, 1);
  EXPECT_EQ(b[0], 1.0f);  // rounds to 2^31 as a float before the scaling
  EXPECT_EQ(b[1], -1.0f);
  EXPECT_EQ(b[2], 0.5f);

  const float stereo[] = {0.2f, 0.4f, -1.0f, 1.0f, 0.5f};  // last frame incomplete
  auto c = to_mono(stereo, 5, SampleFormat::F32, 2);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FLOAT_EQ(c[0], 0.3f);
  EXPECT_FLOAT_EQ(c[1], 0.0f);
  EXPECT_FLOAT_EQ(c[2], 0.5f);
}

TEST(Resampler, RatesTable) {
  struct Case {
    std::uint32_t rate;
    std::size_t buffer;  // input samples per call
    std::size_t calls;
    std::size_t expected;
  } cases[] = {
      {48000, 480, 100, 16000},  // one output per three inputs
      {44100, 441, 100, 16000},  // the fraction carried across buffers
      {44100, 7, 6300, 16000},   // buffers too short for one output sample
      {16000, 160, 100, 16000},
      {8000, 80, 100, 8000},     // slower devices pass through unchanged
  };
  for (const auto& c : cases) {
    Resampler resampler(c.rate);
    std::size_t produced = 0;
    std::vector<float> input(c.buffer, 0.25f);
    for (std::size_t i = 0; i < c.calls; ++i) produced += resampler.process(input).size();
    EXPECT_NEAR(static_cast<double>(produced), static_cast<double>(c.expected), 1.0) << c.rate << "/" << c.buffer;
  }
}

TEST(Resampler, AveragesTheSamplesOfEachOutput) {
  Resampler resampler(48000);
  const float stereo[] = {0.1f, 0.3f, 0.2f, 0.4f, 0.6f, 0.8f};  // three stereo frames
  auto mono = to_mono(stereo, 6, SampleFormat::F32, 2);
  auto out = resampler.process(mono);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], (0.1f + 0.3f + 0.2f + 0.4f + 0.6f + 0.8f) / 6.0f);
  const float two[] = {1.0f, 1.0f};
  EXPECT_TRUE(resampler.process(two).empty());  // counts toward the next output
  const float one[] = {0.0f};
  auto next = resampler.process(one);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FLOAT_EQ(next[0], 2.0f / 3.0f);
}

TEST(AudioChannel, DeliversInOrderThenReportsTheSenderGone) {
  auto channel = std::make_shared<AudioChannel>();
  {
    AudioSender sender(channel);
    sender.send({1.0f});
    sender.send({2.0f});
  }
  EXPECT_EQ(channel->receive(), AudioChunk{1.0f});
  EXPECT_EQ(channel->receive(), AudioChunk{2.0f});
  EXPECT_FALSE(channel->receive());
}

std::vector<float> drain(const std::shared_ptr<AudioChannel>& channel) {
  std::vector<float> all;
  while (auto chunk = channel->receive()) all.insert(all.end(), chunk->begin(), chunk->end());
  return all;
}

TEST(WavSource, DeliversTheFileAt16kMonoAndEndsLikeAStoppedMicrophone) {
  test::TempDir dir;
  const auto path = dir.path() / "stereo48k.wav";
  std::vector<std::int16_t> samples(48000 * 2 / 2);  // half a second of stereo
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2) ? 16384 : -16384;
  test::write_wav16(path, samples, 48000, 2);
  auto channel = std::make_shared<AudioChannel>();
  auto recorder = start_microphone_thread(make_wav_source(path.string(), true), AudioSender(channel));
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  auto mono = drain(channel);  // ends without a stop: the file ran out
  EXPECT_EQ(mono.size(), 8000u);
  EXPECT_FLOAT_EQ(mono.front(), 0.0f);
}

TEST(WavSource, UnreadableFilesFailTheStart) {
  test::TempDir dir;
  const auto text = dir.path() / "notes.wav";
  std::ofstream(text) << "hello";
  const auto mono96k = dir.path() / "96k.wav";
  test::write_wav16(mono96k, std::vector<std::int16_t>(960), 96000, 1);
  for (const auto& path : {dir.path() / "missing.wav", text, mono96k}) {
    auto channel = std::make_shared<AudioChannel>();
    auto recorder = start_microphone_thread(make_wav_source(path.string(), true), AudioSender(channel));
    ASSERT_FALSE(recorder.has_value()) << path;
    EXPECT_TRUE(recorder.error().starts_with("couldn't open the microphone: ")) << recorder.error();
    EXPECT_FALSE(channel->receive());  // nothing open, channel gone
  }
}

TEST(WavSource, StoppingInRealTimeClosesTheStream) {
  test::TempDir dir;
  const auto path = dir.path() / "long.wav";
  test::write_wav16(path, std::vector<std::int16_t>(16000 * 60), 16000, 1);  // a minute
  auto channel = std::make_shared<AudioChannel>();
  auto recorder = start_microphone_thread(make_wav_source(path.string(), false), AudioSender(channel));
  ASSERT_TRUE(recorder.has_value());
  ASSERT_TRUE(channel->receive());
  recorder->reset();  // the stop: returns once the stream is closed
  auto rest = drain(channel);
  EXPECT_LT(rest.size(), 16000u * 30);
}

}  // namespace
}  // namespace drelva::dictation
