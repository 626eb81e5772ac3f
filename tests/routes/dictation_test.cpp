// The dictation routes through the real server: status and model files, the one-shot
// transcription's checks in their order, and the session's start, poll and stop over a WAV
// source. The engine is the scripted fake; the engine tests run the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dictation/audio.h"
#include "dictation/state.h"
#include "dictation/fake_engine.h"
#include "support/process.h"
#include "support/test_server.h"
#include "util/base64.h"

namespace drelva {
namespace {

using test::FakeEngine;
using test::FakeReply;

// Each test gets its own server and its own scripted engine. The engine is held here and by the
// server's dictation state, so a test can set the replies before a request and read the recorded
// calls after it.
class DictationRoutes : public ::testing::Test {
 protected:
  DictationRoutes() {
    state().engine = engine;
    // An ofstream doesn't create missing directories and fails without throwing, so without this
    // put_model_file would write nothing.
    std::filesystem::create_directories(state().models_dir);
    token = srv.guest_token();
  }
  DictationState& state() { return *srv.backend().dictation; }
  void put_model_file(const char* name) { std::ofstream(state().models_dir / name) << "weights"; }
  // The size is in raw bytes before base64, two to a sample: 8000 bytes reach the engine as 4000
  // samples. Keys in extra are set last, so they replace the default model or audio.
  test::TestResponse transcribe(std::size_t bytes, ojson extra = ojson::object()) {
    ojson body = {{"model", "base"}, {"audio", base64_encode(std::string(bytes, '\x10'))}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return srv.post_json("/api/dictation/transcribe", body, token);
  }

  test::TestServer srv;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::string token;
};

TEST_F(DictationRoutes, StatusListsTheCatalogueAndNoDownloadAtFirst) {
  put_model_file("ggml-small.bin");
  // A .part file must not count as a downloaded model: base is still expected as false, while
  // small, with its .bin, is true.
  std::ofstream(state().models_dir / "ggml-base.part") << "half";
  auto r = srv.get("/api/dictation/status", token);
  ASSERT_EQ(r.status, 200);
  auto body = r.json();
  EXPECT_EQ(body["supported"], true);
  EXPECT_TRUE(body["download"].is_null());
  ASSERT_EQ(body["models"].size(), 3u);
  EXPECT_EQ(body["models"][0].dump(),
            R"({"id":"base","name":"Base","description":"Fast, good for clear speech in English and other major languages.","size_mb":148,"downloaded":false})");
  EXPECT_EQ(body["models"][1]["downloaded"], true);
  EXPECT_EQ(body["models"][2]["id"], "large-v3-turbo");
  EXPECT_EQ(srv.get("/api/dictation/download/progress", token).body, "null");
  EXPECT_EQ(srv.get("/api/dictation/status").status, 401);
}

TEST_F(DictationRoutes, DeleteRemovesTheFileAndDropsTheLoadedModel) {
  EXPECT_EQ(srv.del("/api/dictation/models/base", token).status, 204);  // nothing on disk
  auto unknown = srv.del("/api/dictation/models/tiny", token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "unknown speech model: tiny");

  put_model_file("ggml-base.bin");
  // This loads the model, so that the delete below has one in memory to free as well as a file to
  // remove.
  ASSERT_EQ(transcribe(8000).status, 200);
  ASSERT_TRUE(state().loaded_model);
  EXPECT_EQ(srv.del("/api/dictation/models/base", token).status, 204);
  EXPECT_FALSE(std::filesystem::exists(state().models_dir / "ggml-base.bin"));
  EXPECT_FALSE(state().loaded_model);
  EXPECT_EQ(engine->models_freed->load(), 1);
  auto again = transcribe(8000);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "The Base speech model isn't downloaded yet.");
}

TEST_F(DictationRoutes, TranscribeChecksInItsOrder) {
  // Where a body breaks two rules, the expected error shows which check runs first: 960002 bytes
  // is one sample over the limit and base has no file here, yet the length is what is reported.
  // "AB==" has the right length, but B leaves nonzero bits behind the single decoded byte, which a
  // canonical encoder never does.
  struct Case {
    const char* name;
    ojson body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown model before bad audio", {{"model", "tiny"}, {"audio", "%%"}}, 404, "unknown speech model: tiny"},
      {"bad base64", {{"model", "base"}, {"audio", "AAA"}}, 400, "audio isn't valid base64"},
      {"non-canonical padding", {{"model", "base"}, {"audio", "AB=="}}, 400, "audio isn't valid base64"},
      {"too long before not downloaded", {{"model", "base"}, {"audio", base64_encode(std::string(960002, 'a'))}},
       400, "send at most 30 seconds of audio at a time"},
      {"not downloaded", {{"model", "small"}, {"audio", base64_encode(std::string(8000, 'a'))}}, 400,
       "The Small speech model isn't downloaded yet."},
  };
  for (const auto& c : cases) {
    auto r = srv.post_json("/api/dictation/transcribe", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json()["error"], c.error) << c.name;
  }
  // A missing field is refused as a malformed body with 422, apart from the 400 and 404 of the
  // checks on values.
  auto missing = srv.post_json("/api/dictation/transcribe", {{"model", "base"}}, token);
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(DictationRoutes, TranscribeAnswersTheCleanedTextWithinTheLengthLimits) {
  // A short clip is answered empty without looking for the model.
  auto short_clip = transcribe(3000);
  EXPECT_EQ(short_clip.status, 200);
  EXPECT_EQ(short_clip.body, R"({"text":""})");

  put_model_file("ggml-base.bin");
  // The two pieces are joined, the bracketed sound note is dropped and the outer space trimmed,
  // which gives "Hello world."
  engine->replies = {FakeReply::text({" Hello", " (laughs) world."})};
  // Exactly at the limit: 960000 bytes are 480000 samples, 30 seconds at 16000 a second.
  auto full = transcribe(960000, {{"language", "auto"}, {"prompt", " Ana"}});
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.json()["text"], "Hello world.");
  // The odd last byte is half a sample and is dropped, so 8001 bytes give 4000 samples.
  auto odd = transcribe(8001, {{"language", "sl"}});
  EXPECT_EQ(odd.status, 200);
  auto calls = engine->calls();
  // The short clip never reached the engine, so only the two later requests are recorded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].samples, 480000u);
  EXPECT_EQ(calls[0].options.language, "auto");
  EXPECT_EQ(calls[0].options.prompt, " Ana");
  EXPECT_EQ(calls[1].samples, 4000u);
  EXPECT_EQ(calls[1].options.language, "sl");

  // A reply of 8 without text makes the run fail, and the route answers 400 with the engine's
  // message behind its own prefix.
  engine->replies = {{8, {}}};
  auto failed = transcribe(8000);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json()["error"], "transcription failed: Failed to run the decoder.");
}

TEST_F(DictationRoutes, DownloadAnswersTheNewRecordAndProgressFollowsIt) {
  auto unknown = srv.post_json("/api/dictation/models/tiny/download", ojson::object(), token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "unknown speech model: tiny");
  ::setenv("DRELVA_SPEECH_MODEL_BASE_URL", "http://example.com/models", 1);
  // The plain http address is refused without any network traffic. The variable is cleared before
  // the first assertion on this reply, so a failure can't leave it set for later tests.
  auto started = srv.post_json("/api/dictation/models/small/download", ojson::object(), token);
  ::unsetenv("DRELVA_SPEECH_MODEL_BASE_URL");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"model":"small","completed":0,"total":0,"done":false,"error":null})");
  // The start answers before the outcome is known, so the refusal has to be polled for.
  ASSERT_TRUE(test::eventually([&] { return srv.get("/api/dictation/download/progress", token).json()["done"] == true; }));
  // A failed download stays in the status after it is done, with its error.
  auto status = srv.get("/api/dictation/status", token).json();
  EXPECT_EQ(status["download"]["error"], "couldn't download the speech model: the model host must use https");
}

}  // namespace
}  // namespace drelva
