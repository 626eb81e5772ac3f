// End to end with a real speech model (DRELVA_WHISPER_TEST_MODEL names a ggml tiny or base
// file): three spoken sentences through the transcription route and through a WAV-source
// session, within a 15 % word error rate. Without the file the tests report themselves skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dictation/audio.h"
#include "dictation/state.h"
#include "dictation/wav_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tool_skip.h"
#include "util/base64.h"

namespace drelva {
namespace {

constexpr const char* kSpoken = "The garden is quiet in the morning. Rivers run down to the sea. Please write the letter today.";

// "morning. Rivers" gives "morning" and "rivers": case and punctuation are dropped before the
// comparison, while digits and apostrophes stay part of a word.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  auto ref = words(reference), hyp = words(hypothesis);
  // d[i][j] is the fewest insertions, deletions and substitutions that turn the first i reference
  // words into the first j heard ones; column 0 is pure deletion, row 0 pure insertion.
  std::vector<std::vector<std::size_t>> d(ref.size() + 1, std::vector<std::size_t>(hyp.size() + 1));
  for (std::size_t i = 0; i <= ref.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= hyp.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i)
    for (std::size_t j = 1; j <= hyp.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
  return static_cast<double>(d[ref.size()][hyp.size()]) / static_cast<double>(ref.size());
}

class RealModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* model = std::getenv("DRELVA_WHISPER_TEST_MODEL");
    // A skip returns from SetUp and the test body doesn't run, so the bodies can dereference wav
    // without a check.
    if (!model || !*model) GTEST_SKIP() << "DRELVA_WHISPER_TEST_MODEL names no real speech model file";
    wav = test::spoken_wav(dir.path(), kSpoken);
    if (!wav) SKIP_WITHOUT_TOOL("espeak-ng or sox not installed");
    std::filesystem::create_directories(state().models_dir);
    // The link gives the model the file name that belongs to the id "base". Its target has to be
    // absolute, since a relative one would be resolved from the models directory.
    std::filesystem::create_symlink(std::filesystem::absolute(model), state().models_dir / "ggml-base.bin");
    state().max_inference_threads = 4;
    token = srv.guest_token();
  }
  DictationState& state() { return *srv.backend().dictation; }
  test::TempDir dir;
  test::TestServer srv;
  std::optional<std::filesystem::path> wav;
  std::string token;
};

TEST_F(RealModel, TheRouteTranscribesSpokenSentences) {
  auto bytes = test::read_text(*wav);
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // The samples begin eight bytes after the start of "data": four for the tag and four for the
  // chunk's size. The route gets bare 16-bit samples without a WAV header.
  auto r = srv.post_json("/api/dictation/transcribe",
                         {{"model", "base"}, {"language", "en"}, {"audio", base64_encode(bytes.substr(data + 8))}}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto text = r.json()["text"].get<std::string>();
  EXPECT_LE(word_error_rate(kSpoken, text), 0.15) << text;
}

TEST_F(RealModel, ASessionTranscribesSpokenSentences) {
  const auto path = *wav;
  state().audio_source = [path] { return dictation::make_wav_source(path.string(), true); };
  ASSERT_EQ(srv.post_json("/api/dictation/session/start", {{"model", "base"}, {"language", "en"}}, token).status, 204);
  // The segments are read after the session reports itself finished; read earlier, the text could
  // lack its end and the error rate would rise.
  ASSERT_TRUE(test::eventually([&] { return srv.get("/api/dictation/session", token).json()["finished"] == true; },
                               std::chrono::seconds(120)));
  std::string text;
  for (const auto& segment : srv.get("/api/dictation/session", token).json()["segments"])
    text += segment.get<std::string>() + " ";
  EXPECT_LE(word_error_rate(kSpoken, text), 0.15) << text;
  srv.post_json("/api/dictation/session/stop", ojson::object(), token);
}

}  // namespace
}  // namespace drelva
