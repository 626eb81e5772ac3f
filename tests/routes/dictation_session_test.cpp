// The live session through the routes, recording from WAV files: cutting at pauses, the
// prompt context, paging with `after`, stop, and starts that overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "dictation/audio.h"
#include "dictation/fake_engine.h"
#include "dictation/state.h"
#include "dictation/wav_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tool_skip.h"

namespace drelva {
namespace {

using test::FakeEngine;
using test::FakeReply;

// Bursts of a 440 Hz tone separated by silences, 16 kHz mono.
std::vector<std::int16_t> bursts(const std::vector<std::pair<double, double>>& tone_then_silence) {
  std::vector<std::int16_t> out(16000, 0);  // a quiet second first: the noise floor
  for (auto [tone, silence] : tone_then_silence) {
    for (int i = 0; i < static_cast<int>(tone * 16000); ++i)
      out.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0)));
    out.insert(out.end(), static_cast<std::size_t>(silence * 16000), 0);
  }
  return out;
}

class DictationSessionRoutes : public ::testing::Test {
 protected:
  DictationSessionRoutes() {
    state().engine = engine;
    std::filesystem::create_directories(state().models_dir);
    std::ofstream(state().models_dir / "ggml-base.bin") << "weights";
    token = srv.guest_token();
  }
  DictationState& state() { return *srv.backend().dictation; }
  void record_from(const std::filesystem::path& wav, bool fast = true) {
    state().audio_source = [wav, fast] { return dictation::make_wav_source(wav.string(), fast); };
  }
  test::TestResponse start(ojson body = {{"model", "base"}}) {
    return srv.post_json("/api/dictation/session/start", body, token);
  }
  ojson poll(int after = 0) { return srv.get("/api/dictation/session?after=" + std::to_string(after), token).json(); }
  bool finished() {
    auto state = poll();
    return state.is_object() && state["finished"] == true;
  }

  test::TempDir dir;
  test::TestServer srv;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::string token;
};

TEST_F(DictationSessionRoutes, BeforeAnyStartPollIsNullAndStopIsHarmless) {
  EXPECT_EQ(srv.get("/api/dictation/session", token).body, "null");
  EXPECT_EQ(srv.post_json("/api/dictation/session/stop", ojson::object(), token).status, 204);
  EXPECT_EQ(srv.get("/api/dictation/session?after=x", token).status, 400);
  auto unknown = start({{"model", "tiny"}});
  EXPECT_EQ(unknown.status, 404);
  auto missing = start({{"model", "small"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"], "The Small speech model isn't downloaded yet.");
  record_from(dir.path() / "missing.wav");
  auto unreadable = start();
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_TRUE(unreadable.json()["error"].get<std::string>().starts_with("couldn't open the microphone: "));
  EXPECT_EQ(srv.get("/api/dictation/session", token).body, "null");
}

TEST_F(DictationSessionRoutes, UtterancesAreCutAtPausesAndCarryTheContextAsPrompt) {
  const auto wav = dir.path() / "bursts.wav";
  test::write_wav16(wav, bursts({{1.0, 1.5}, {0.5, 1.5}, {0.7, 0.3}}), 16000, 1);
  record_from(wav);
  engine->replies = {FakeReply::text({" First."}), FakeReply::text({" [BLANK_AUDIO]"}), FakeReply::text({" Third."})};
  ASSERT_EQ(start({{"model", "base"}, {"language", "auto"}, {"prompt", "Dear Ana"}}).status, 204);
  ASSERT_TRUE(test::eventually([&] { return finished(); }));

  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  // 0.4 s of lead-in, the speech, 0.8 s of silence (whole frames).
  EXPECT_NEAR(static_cast<double>(calls[0].samples), 16000 * (0.4 + 1.0 + 0.8), 1600);
  EXPECT_NEAR(static_cast<double>(calls[1].samples), 16000 * (0.4 + 0.5 + 0.8), 1600);
  // The last one ends with the stream, leftover samples included.
  EXPECT_NEAR(static_cast<double>(calls[2].samples), 16000 * (0.4 + 0.7 + 0.3), 1600);
  EXPECT_EQ(calls[0].options.prompt, "Dear Ana");
  EXPECT_EQ(calls[1].options.prompt, "Dear Ana First.");
  EXPECT_EQ(calls[2].options.prompt, "Dear Ana First.");  // an empty text leaves the context alone
  EXPECT_EQ(calls[0].options.language, "auto");

  auto state = poll();
  EXPECT_EQ(state["segments"], ojson::array({"First.", "Third."}));
  EXPECT_EQ(state["listening"], true);  // until stopped
  EXPECT_EQ(state["heard_sound"], true);
  EXPECT_EQ(state["transcribing"], false);
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(poll(1)["segments"], ojson::array({"Third."}));
  EXPECT_EQ(poll(9)["segments"], ojson::array());

  EXPECT_EQ(srv.post_json("/api/dictation/session/stop", ojson::object(), token).status, 204);
  EXPECT_EQ(poll()["listening"], false);
  EXPECT_EQ(poll()["level"], 0.0);
}

TEST_F(DictationSessionRoutes, ThePromptIsTheLastTwoHundredCharactersOfTheContext) {
  const auto wav = dir.path() / "two.wav";
  test::write_wav16(wav, bursts({{1.0, 1.5}, {0.5, 1.5}}), 16000, 1);
  record_from(wav);
  engine->replies = {FakeReply::text({" First."}), FakeReply::text({" Second."})};
  // 250 characters, 200 of them of two and four bytes: a cut by bytes or UTF-16 units shows.
  std::string pairs;
  for (int i = 0; i < 100; ++i) pairs += "\u00e9\U0001F600";
  ASSERT_EQ(start({{"model", "base"}, {"prompt", std::string(50, 'x') + pairs}}).status, 204);
  ASSERT_TRUE(test::eventually([&] { return finished(); }));
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.prompt, pairs);
  // " First." pushes seven characters out at the front.
  std::string rest = "\U0001F600";
  for (int i = 0; i < 96; ++i) rest += "\u00e9\U0001F600";
  EXPECT_EQ(calls[1].options.prompt, rest + " First.");
}

TEST_F(DictationSessionRoutes, OneListeningSessionAtATimeEvenForOverlappingStarts) {
  const auto wav = dir.path() / "long.wav";
  test::write_wav16(wav, bursts({{30.0, 30.0}}), 16000, 1);
  record_from(wav, false);  // real time: still listening while the test runs
  auto first = std::async(std::launch::async, [&] { return start(); });
  auto second = std::async(std::launch::async, [&] { return start(); });
  std::vector<int> statuses{first.get().status, second.get().status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{204, 400}));
  auto again = start();
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "Dictation is already running.");

  engine->replies = {{7, {}}};
  ASSERT_TRUE(test::eventually([&] { return poll()["heard_sound"] == true; }));
  EXPECT_EQ(srv.post_json("/api/dictation/session/stop", ojson::object(), token).status, 204);
  ASSERT_TRUE(test::eventually([&] { return finished(); }));
  // Stopped mid-utterance: the partial one is transcribed, its failure reported.
  EXPECT_EQ(poll()["error"], "transcription failed: Failed to run the encoder.");
  EXPECT_EQ(start().status, 204);  // a stopped session no longer blocks a start
  EXPECT_EQ(srv.post_json("/api/dictation/session/stop", ojson::object(), token).status, 204);
}

// The real engine over a model file that is not one (a download cut short, a damaged disk):
// the first utterance ends the session - not listening, the microphone closed, finished - with an
// error naming the file and the way out; a new start is not refused as "already running".
TEST_F(DictationSessionRoutes, AModelFileThatDoesNotLoadEndsTheSessionNamingTheFile) {
  state().engine = dictation::make_whisper_engine();
  const auto wav = dir.path() / "long.wav";
  test::write_wav16(wav, bursts({{1.0, 1.5}, {30.0, 30.0}}), 16000, 1);
  record_from(wav, false);  // real time: the microphone would still be open for a minute
  ASSERT_EQ(start().status, 204);
  ASSERT_TRUE(test::eventually([&] { return finished(); }, std::chrono::seconds(60)));
  auto ended = poll();
  EXPECT_EQ(ended["listening"], false);
  EXPECT_EQ(ended["level"], 0.0);
  EXPECT_EQ(ended["segments"], ojson::array());
  EXPECT_EQ(ended["error"], "couldn't load the speech model: Failed to create a new whisper context. Its file " +
                                (state().models_dir / "ggml-base.bin").string() +
                                " may be damaged: delete it (DELETE /api/dictation/models/base) and download it again.");
  EXPECT_EQ(start().status, 204);
  EXPECT_EQ(srv.post_json("/api/dictation/session/stop", ojson::object(), token).status, 204);
}

TEST_F(DictationSessionRoutes, SpokenSentencesBecomeOneUtteranceEach) {
  auto wav = test::spoken_wav(dir.path(),
                              "The garden is quiet. [[_::_]] Rivers run to the sea. [[_::_]] Write it down.", 44100, 2);
  if (!wav) SKIP_WITHOUT_TOOL("espeak-ng or sox not installed");
  record_from(*wav);
  engine->replies = {FakeReply::text({" words"})};
  ASSERT_EQ(start().status, 204);
  ASSERT_TRUE(test::eventually([&] { return finished(); }));
  auto calls = engine->calls();
  EXPECT_GE(calls.size(), 1u);
  for (const auto& call : calls) {
    EXPECT_GT(call.samples, 16000u / 2);
    EXPECT_LE(call.samples, 320000u);
  }
  EXPECT_EQ(poll()["segments"].size(), calls.size());
}

}  // namespace
}  // namespace drelva
