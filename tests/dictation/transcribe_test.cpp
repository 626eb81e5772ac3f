// Transcription: the cleaning of transcripts, the one-pass decoding of segment bytes, the
// wording of every failure, what reaches the engine, the model cache, and the real engine over
// the generated model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dictation/state.h"
#include "dictation/transcribe.h"
#include "dictation/fake_engine.h"
#include "support/temp_dir.h"

// whisper.cpp leaks its half-built context when a model fails to load; that is the library's,
// and the tests load broken files on purpose.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern to a line, matched against the call stack of a leaked block; leaks from other
  // places are still reported.
  return "leak:whisper_init_from_file_with_params_no_state\nleak:whisper_model_load\n";
}

namespace drelva::dictation {
namespace {

using test::FakeEngine;
using test::FakeReply;

TEST(CleanTranscript, DropsBracketedAnnotationsAndTidiesWhiteSpace) {
  // The fourth row shows that the two kinds of bracket share one depth: "[" makes 1, "(" 2, "]" 1
  // and ")" 0, so everything between "one" and "five" goes. A closing bracket with nothing open is
  // kept as text, and an opening one that isn't closed drops the rest.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {" [BLANK_AUDIO]", ""},
      {" Hello (laughs) world.", "Hello world."},
      {"a) b", "a) b"},
      {"one [two (three] four) five", "one five"},
      {"x (y", "x"},
      {"  many\t\n spaces\u00a0and\u3000ideographic ", "many spaces and ideographic"},
      {"", ""},
      {"caf\u00e9 [music] ok", "caf\u00e9 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_transcript(c.input), c.expected) << c.input;
}

TEST(Pcm16ToSamples, ScalesLittleEndianAndIgnoresAnOddLastByte) {
  // Low byte first: 0x8000 is -32768 and gives -1, 0x7fff is 32767 and stays just under 1, 0x4000
  // is 16384 and gives 0.5. The seventh byte has no partner and adds no sample.
  const unsigned char bytes[] = {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x12};
  auto samples = pcm16_to_samples(bytes);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FLOAT_EQ(samples[0], -1.0f);
  EXPECT_FLOAT_EQ(samples[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(samples[2], 0.5f);
}

class TranscribeTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the directory and the engine declared below already
  // exist here.
  TranscribeTest() {
    state.models_dir = dir.path();
    state.engine = engine;
  }
  std::expected<std::string, std::string> run(std::string_view id = "base", std::size_t samples = 16000,
                                              std::optional<std::string> language = std::nullopt,
                                              std::optional<std::string> prompt = std::nullopt) {
    // The default of 16000 samples is one second at 16 kHz. The model path needn't exist, because
    // the fake engine records it without opening it.
    std::vector<float> audio(samples, 0.1f);
    auto text = transcribe(state, id, dir.path() / (std::string(id) + ".bin"), audio, language, prompt);
    // Only a model that does not load ends a live session.
    if (text) return *text;
    // Checked on each failing run, so a test that expects some other message also proves that its
    // failure isn't marked as an unloadable model.
    EXPECT_EQ(text.error().model_unloadable, text.error().message.starts_with("couldn't load"));
    return std::unexpected(text.error().message);
  }
  test::TempDir dir;
  DictationState state;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
};

TEST_F(TranscribeTest, JoinsSegmentBytesBeforeDecodingSoASplitCharacterSurvives) {
  // C3 and A9 are the two UTF-8 bytes of one letter. Decoded segment by segment, each half would
  // be invalid alone; FF can't occur in UTF-8 at all and becomes U+FFFD.
  engine->replies = {FakeReply::text({" caf\xC3", "\xA9 ok", " bad \xFF byte"})};
  EXPECT_EQ(run().value(), " caf\u00e9 ok bad \uFFFD byte");
}

TEST_F(TranscribeTest, EveryFailureHasItsMessage) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  } cases[] = {
      {"spectrogram", {-1, {}}, "transcription failed: Failed to calculate the spectrogram for some reason."},
      {"encoder", {7, {}}, "transcription failed: Failed to run the encoder."},
      {"decoder", {8, {}}, "transcription failed: Failed to run the decoder."},
      {"other code", {3, {}},
       "transcription failed: Generic whisper error. Varies depending on the function. Error code: 3"},
      {"exception in full", {std::unexpected(std::string("map::at")), {}}, "transcription failed: map::at"},
      {"exception in segments", {0, std::unexpected(std::string("boom"))}, "transcription failed: boom"},
      {"null text", FakeReply::text({" a", std::nullopt}), "Whisper returned a null pointer."},
  };
  for (auto& c : cases) {
    // The engine's call count goes on growing through the loop, but with a single scripted reply
    // the index is clamped to 0, so each run gets its own row.
    engine->replies = {c.reply};
    EXPECT_EQ(run().error(), c.expected) << c.name;
  }
  // The reply still in place is the one with the null text, which has another message, so this one
  // comes from the empty input itself.
  EXPECT_EQ(run("base", 0).error(), "transcription failed: Input sample buffer was empty.");
  // The text lacks the "couldn't load" prefix, so run() also demands that this failure doesn't
  // count as an unloadable model.
  engine->fail_state = true;
  EXPECT_EQ(run().error(), "Failed to create a new whisper context.");
}

TEST_F(TranscribeTest, AFailedLoadLeavesTheCacheEmptyAndIsTriedAgain) {
  engine->fail_load = true;
  EXPECT_EQ(run().error(), fmt::format("couldn't load the speech model: Failed to create a new whisper context. Its "
                                       "file {} may be damaged: delete it (DELETE /api/dictation/models/base) and "
                                       "download it again.",
                                       (dir.path() / "base.bin").string()));
  EXPECT_FALSE(state.loaded_model);
  engine->fail_load = false;
  ASSERT_TRUE(run().has_value());
  // One load failed and one succeeded: the failure wasn't remembered.
  EXPECT_EQ(engine->loads().size(), 2u);
}

TEST_F(TranscribeTest, LanguageAndPromptReachTheEngineWithoutNuls) {
  // The explicit lengths are needed, since a string built from a bare literal would stop at the
  // first NUL. Leading spaces of a prompt with words in it are kept.
  ASSERT_TRUE(run("base", 16000, std::string("s\0l", 3), std::string("  Ana\0 Novak", 12)));
  // A prompt of nothing but white space counts as none, and a missing language becomes "auto".
  ASSERT_TRUE(run("base", 16000, std::nullopt, std::string(" \t ")));
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.language, "sl");
  EXPECT_EQ(calls[0].options.prompt, "  Ana Novak");
  // The count may depend on the machine, so the test fixes its range and not its value.
  EXPECT_GE(calls[0].options.threads, 1);
  EXPECT_LE(calls[0].options.threads, 8);
  EXPECT_EQ(calls[1].options.language, "auto");
  EXPECT_FALSE(calls[1].options.prompt);
}

TEST_F(TranscribeTest, KeepsOneModelLoadedAndFreesItForAnother) {
  ASSERT_TRUE(run("base"));
  ASSERT_TRUE(run("base"));
  EXPECT_EQ(engine->loads().size(), 1u);
  ASSERT_TRUE(run("small"));
  EXPECT_EQ(engine->loads().size(), 2u);
  // The count rises when the last reference goes, so this also shows that nothing besides the
  // cache still held "base" once "small" was loaded.
  EXPECT_EQ(engine->models_freed->load(), 1);
  EXPECT_EQ(state.loaded_model->id, "small");
}

// ---- the real engine over the generated model ----

std::vector<float> tone(std::size_t samples) {
  std::vector<float> audio(samples);
  // The sign flips after 40 samples, a square wave with a period of 80: 200 Hz at 16 kHz.
  for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * static_cast<float>((i / 40) % 2 ? 1 : -1);
  return audio;
}

class WhisperEngineTest : public ::testing::Test {
 protected:
  WhisperEngineTest() {
    state.models_dir = dir.path();
    // Unlike in TranscribeTest, state.engine is left at its default here.
    state.max_inference_threads = 1;
  }
  test::TempDir dir;
  DictationState state;
};

TEST_F(WhisperEngineTest, TheGeneratedModelLoadsAndTextComesThrough) {
  auto audio = tone(2 * kSampleRate);
  auto text = transcribe(state, "base", DRELVA_TEST_SPEECH_MODEL, audio, std::string("en"), std::string("notes"));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Checks that some text survives the cleaning, not which words it holds.
  EXPECT_FALSE(clean_transcript(*text).empty()) << *text;
  EXPECT_TRUE(state.loaded_model);
}

TEST_F(WhisperEngineTest, AnExceptionInsideTheEngineBecomesAFailure) {
  // Without " " in the vocabulary, blank suppression looks it up and the library throws.
  auto audio = tone(2 * kSampleRate);
  auto text = transcribe(state, "base", DRELVA_TEST_SPEECH_MODEL_NO_SPACE, audio, std::nullopt, std::nullopt);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message.starts_with("transcription failed: ")) << text.error().message;
}

TEST_F(WhisperEngineTest, BrokenModelFilesDoNotLoad) {
  const auto truncated = dir.path() / "truncated.bin";
  {
    std::ifstream in(DRELVA_TEST_SPEECH_MODEL, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The temporary stream is closed at the end of the statement, so the half file is complete on
    // disk before it is loaded.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const auto not_a_model = dir.path() / "notes.bin";
  std::ofstream(not_a_model, std::ios::binary) << "these are not the weights you are looking for";
  auto audio = tone(kSampleRate);
  for (const auto& path : {truncated, not_a_model}) {
    auto text = transcribe(state, path.filename().string(), path, audio, std::nullopt, std::nullopt);
    ASSERT_FALSE(text.has_value()) << path;
    EXPECT_TRUE(text.error().model_unloadable);
    EXPECT_TRUE(text.error().message.starts_with("couldn't load the speech model: Failed to create a new whisper "
                                                 "context. Its file " +
                                                 path.string() + " may be damaged"))
        << text.error().message;
  }
}

}  // namespace
}  // namespace drelva::dictation
