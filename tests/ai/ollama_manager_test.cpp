// The managed Ollama server against a local fake release host and a fake `ollama` (a python
// script that speaks the Ollama API), packed the way the real release archives are.
#include "ai/ollama_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ai/ollama_models.h"
#include "ai/ollama_process.h"
#include "domain/state.h"
#include "support/process.h"
#include "support/fake_ollama_release.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace drelva::ai {
namespace {

namespace fs = std::filesystem;
using test::StubRequest;
using test::StubResponse;

const fs::path kTestDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "ai";

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A data folder, a workspace state pointing at it, and a fake release host with its settings.
struct OllamaFixture : ::testing::Test {
  test::TempDir dir{"drelva-ollama-"};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::FakeOllamaRelease release{dir.path()};
  const ReleaseBuild& build = release.build();

  void SetUp() override {
    state->ollama_dir = dir.path() / "ollama";
    state->ollama_process = std::make_shared<OllamaProcess>();
  }
  void TearDown() override {
    kill_ollama_child(*state->ollama_process);
    stop_ollama_pulls();
  }
  std::string pack(const json& entries) { return release.pack(entries); }
  json good_entries() const { return release.good_entries(); }
  void publish(const std::string& archive, std::optional<std::string> hash = std::nullopt, int status = 200) {
    release.publish(archive, std::move(hash), status);
  }
  std::vector<json> starts() const { return release.starts(); }
  std::vector<json> records() const { return release.records(); }
};

TEST_F(OllamaFixture, FailedInstallsLeaveNothingBehindAndStartNothing) {
  std::string name = build.layout == ArchiveLayout::Linux ? "./bin/ollama" : "ollama";
  auto fake = (kTestDir / "fake_ollama.py").string();
  struct Case {
    std::string label;
    json entries;  // null: the archive answers 404
    bool wrong_hash;
    std::string error;
  };
  const Case cases[] = {
      {"archive 404", nullptr, false, "failed to download Ollama: HTTP status 404 Not Found"},
      {"checksum mismatch", good_entries(), true, "failed to download Ollama: checksum mismatch"},
      {"no ollama", json::array({{{"name", "./README"}, {"content", "hi"}}}), false,
       "Ollama archive didn't contain the expected `ollama` binary"},
      {"ollama is a link out", json::array({{{"name", name}, {"type", "symlink"}, {"target", "/bin/sh"}}}), false,
       "Ollama archive didn't contain the expected `ollama` binary"},
      {"escaping entries only",
       json::array({{{"name", "../escaped"}, {"content", "x"}},
                    {{"name", "/tmp/drelva-absolute-" + std::to_string(getpid())}, {"content", "x"}},
                    {{"name", "./bin/../../escaped2"}, {"content", "x"}}}),
       false, "Ollama archive didn't contain the expected `ollama` binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(state->ollama_dir);
    if (c.entries.is_null()) publish("", std::nullopt, 404);
    else publish(pack(c.entries), c.wrong_hash ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
    auto outcome = ensure_ollama(*state);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_FALSE(ollama_installed(*state));
    EXPECT_FALSE(fs::exists(state->ollama_dir / "download.part"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(state->ollama_dir / "bin" / "ollama")));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped2"));
    EXPECT_FALSE(fs::exists("/tmp/drelva-absolute-" + std::to_string(getpid())));
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(ollama_running(*state));
  }
}

TEST_F(OllamaFixture, AGoodArchiveInstallsAndStartsOneServerWithItsSettings) {
  publish(pack(good_entries()));
  auto outcome = ensure_ollama(*state);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(ollama_installed(*state));
  EXPECT_TRUE(ollama_running(*state));
  EXPECT_FALSE(fs::exists(state->ollama_dir / "download.part"));
  EXPECT_TRUE(fs::is_directory(state->ollama_dir / "models"));
  struct stat st {};
  ASSERT_EQ(::lstat(ollama_binary_path(*state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid from the archive
  if (build.layout == ArchiveLayout::Linux) {
    EXPECT_TRUE(fs::exists(state->ollama_dir / "lib" / "ollama" / "libggml-base.so"));
  }

  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto& child = started[0];
  EXPECT_EQ(child["argv"].size(), 2u);
  EXPECT_EQ(child["argv"][1], "serve");
  EXPECT_EQ(fs::canonical(child["cwd"].get<std::string>()), fs::canonical(ollama_bin_dir(*state)));
  EXPECT_EQ(child["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(ollama_port()));
  EXPECT_EQ(fs::path(child["env"]["OLLAMA_MODELS"].get<std::string>()), fs::absolute(ollama_models_dir(*state)));
  EXPECT_FALSE(child["env"].contains("API_KEY_ENC_SECRET"));
  EXPECT_EQ(child["pgid"], child["pid"]);  // a process group of its own

  // Started again, and twice at once: still the one child.
  ASSERT_TRUE(start_ollama(*state));
  std::thread other([&] { EXPECT_TRUE(start_ollama(*state)); });
  EXPECT_TRUE(start_ollama(*state));
  other.join();
  EXPECT_EQ(starts().size(), 1u);

  // Killed from outside: no longer running, and the next start spawns anew.
  pid_t first = child["pid"].get<pid_t>();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !ollama_running(*state); }));
  ASSERT_TRUE(start_ollama(*state));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(OllamaFixture, TheMacOsArchiveUnpacksIntoBinAndNothingLeavesIt) {
  // The macOS build: a gzip-compressed tar with `ollama` at its top, unpacked into ollama/bin.
  auto fake = (kTestDir / "fake_ollama.py").string();
  auto archive = dir.path() / "ollama-darwin.tgz";
  {
    std::ofstream out(archive, std::ios::binary);
    out << release.pack(json::array({{{"name", "ollama"}, {"source", fake}, {"mode", 0755}},
                                     {{"name", "./lib/libmlx.dylib"}, {"content", "lib"}},
                                     {{"name", "../outside"}, {"content", "x"}}}),
                        ".tgz");
  }
  auto outcome = extract_ollama_archive(archive, state->ollama_dir, ArchiveLayout::MacOs);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(ollama_installed(*state));
  EXPECT_TRUE(fs::exists(state->ollama_dir / "bin" / "lib" / "libmlx.dylib"));
  EXPECT_FALSE(fs::exists(state->ollama_dir / "outside"));
  EXPECT_TRUE(fs::is_directory(state->ollama_dir / "models"));
}

TEST_F(OllamaFixture, StopEndsTheServerAndTheRunnersItStarted) {
  publish(pack(good_entries()));
  ASSERT_TRUE(ensure_ollama(*state));
  // The warm-up makes the fake start a "runner" in its process group.
  ASSERT_TRUE(warm_model(*state, "llama3.2:3b"));
  pid_t server = starts().at(0)["pid"].get<pid_t>();
  pid_t runner = 0;
  for (const auto& r : records())
    if (r.contains("runner")) runner = r["runner"].get<pid_t>();
  ASSERT_NE(runner, 0);
  ASSERT_TRUE(stop_ollama(*state));
  EXPECT_FALSE(alive(server));  // reaped: not even a zombie
  EXPECT_TRUE(test::eventually([&] { return !alive(runner) || test::read_text("/proc/" + std::to_string(runner) + "/stat").find(" Z ") != std::string::npos; }));
  EXPECT_FALSE(ollama_running(*state));
  EXPECT_TRUE(stop_ollama(*state));  // nothing running: still fine
}

TEST_F(OllamaFixture, StartingWhatIsNotInstalledOrNeverAnswersFails) {
  auto missing = start_ollama(*state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ollama isn't installed yet");

  publish(pack(good_entries()));
  setenv("FAKE_OLLAMA_NO_BIND", "1", 1);
  auto silent = ensure_ollama(*state);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Ollama server didn't respond after starting");
  EXPECT_TRUE(ollama_running(*state));  // the child stays in the slot
}

TEST_F(OllamaFixture, ModelsAreListedPulledAndDeleted) {
  auto stopped = list_ollama_models(*state);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(dump_json(*stopped), "[]");
  auto not_running = delete_ollama_model(*state, "tiny:latest");
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error(), "Ollama server isn't running");
  EXPECT_EQ(dump_json(ollama_pull_progress(*state)), "null");

  publish(pack(good_entries()));
  // The pull installs and starts the server itself.
  auto first = start_ollama_pull(state, "new:model");
  EXPECT_EQ(dump_json(first),
            R"({"model":"new:model","status":"starting","completed":0,"total":0,"done":false,"error":null})");
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  EXPECT_EQ(dump_json(ollama_pull_progress(*state)),
            R"({"model":"new:model","status":"success","completed":60,"total":100,"done":true,"error":null})");

  auto listed = list_ollama_models(*state);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(dump_json(*listed),
            R"([{"name":"llama3.2:3b","size":2019393189},{"name":"tiny:latest","size":1234},{"name":"new:model","size":99}])");
  ASSERT_TRUE(delete_ollama_model(*state, "tiny:latest"));
  auto gone = delete_ollama_model(*state, "tiny:latest");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), R"(Ollama returned 404 Not Found: {"error": "model 'tiny:latest' not found"})");

  start_ollama_pull(state, "unknown:model");
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  auto failed = ollama_pull_progress(*state);
  EXPECT_EQ(failed["status"], "pulling manifest");
  EXPECT_EQ(failed["error"],
            R"(Ollama returned 404 Not Found: {"error": "model 'unknown:model' not found, try pulling it first"})");
}

TEST_F(OllamaFixture, AReplacedPullNeverWritesIntoTheNewerProgress) {
  publish(pack(good_entries()));
  ASSERT_TRUE(ensure_ollama(*state));
  setenv("FAKE_OLLAMA_PULL_LINES", "0", 1);
  start_ollama_pull(state, "new:model");
  start_ollama_pull(state, "tiny:latest");
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  stop_ollama_pulls();  // both tasks have ended
  auto progress = ollama_pull_progress(*state);
  EXPECT_EQ(progress["model"], "tiny:latest");
  EXPECT_EQ(progress["status"], "success");
  EXPECT_TRUE(progress["error"].is_null());
}

}  // namespace
}  // namespace drelva::ai
