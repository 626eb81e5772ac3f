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
#include "state.h"
#include "support/process.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace drelva::ai {
namespace {

namespace fs = std::filesystem;
using test::StubRequest;
using test::StubResponse;

const fs::path kTestDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "ai";
constexpr const char* kReleasePath = "/ollama/ollama/releases/latest/download/";

unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A data folder, a workspace state pointing at it, a fake release host and the fake's settings.
struct OllamaFixture : ::testing::Test {
  test::TempDir dir{"drelva-ollama-"};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::map<std::string, std::pair<int, std::string>> files;  // release file -> status, bytes
  std::unique_ptr<test::StubServer> host;
  ReleaseBuild build = *release_build_for_this_machine();
  fs::path info = dir.path() / "info.jsonl";

  void SetUp() override {
    state->ollama_dir = dir.path() / "ollama";
    state->ollama_process = std::make_shared<OllamaProcess>();
    host = std::make_unique<test::StubServer>([this](const StubRequest& r) {
      StubResponse out;
      auto it = files.find(r.target);
      if (it == files.end()) {
        out.status = 404;
        out.body = "Not Found";
      } else {
        out.status = it->second.first;
        out.body = it->second.second;
      }
      out.content_type = "application/octet-stream";
      return out;
    });
    setenv("DRELVA_OLLAMA_RELEASE_URL", host->url("").c_str(), 1);
    setenv("DRELVA_OLLAMA_PORT", std::to_string(free_port()).c_str(), 1);
    setenv("FAKE_OLLAMA_INFO", info.c_str(), 1);
    unsetenv("FAKE_OLLAMA_NO_BIND");
  }
  void TearDown() override {
    kill_ollama_child(*state->ollama_process);
    stop_ollama_pulls();
  }

  // Packs `entries` (JSON list for make_archive.py) as this machine's release archive.
  std::string pack(const json& entries, const std::string& name) {
    auto out = dir.path() / name;
    test::ChildProcess maker({test::find_on_path("python3").value_or("/usr/bin/python3").string(), (kTestDir / "make_archive.py").string(), entries.dump(), out.string()}, {},
                             dir.path());
    auto status = maker.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status && *status == 0) << maker.stderr_text();
    return slurp(out);
  }
  json good_entries() const {
    if (build.layout == ArchiveLayout::MacOs)
      return json::array({{{"name", "ollama"}, {"source", (kTestDir / "fake_ollama.py").string()}, {"mode", 0755}}});
    return json::array({{{"name", "./bin/ollama"}, {"source", (kTestDir / "fake_ollama.py").string()}, {"mode", 04755}},
                        {{"name", "./lib/ollama/libggml-base.so"}, {"content", "lib"}}});
  }
  void publish(const std::string& archive, std::optional<std::string> listed_hash = std::nullopt, int status = 200) {
    files[std::string(kReleasePath) + build.archive] = {status, archive};
    std::string hash = listed_hash.value_or(sha256_hex(archive));
    files[std::string(kReleasePath) + "sha256sum.txt"] = {
        200, "0000000000000000000000000000000000000000000000000000000000000000  ./ollama-other.tgz\n" + hash + "  ./" +
                 build.archive + "\n"};
  }
  std::vector<json> starts() const {
    std::vector<json> out;
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j.contains("pid")) out.push_back(j);
    }
    return out;
  }
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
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
    files.clear();
    if (c.entries.is_null()) publish("", std::nullopt, 404);
    else publish(pack(c.entries, "a" + build.archive), c.wrong_hash ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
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
  publish(pack(good_entries(), "good" + build.archive));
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

TEST_F(OllamaFixture, StopEndsTheServerAndTheRunnersItStarted) {
  publish(pack(good_entries(), "good" + build.archive));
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

  publish(pack(good_entries(), "good" + build.archive));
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

  publish(pack(good_entries(), "good" + build.archive));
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
  publish(pack(good_entries(), "good" + build.archive));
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
