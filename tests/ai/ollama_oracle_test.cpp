// The official Ollama client as an oracle: pointed at one recording fake, it must read the
// fake's replies, and its requests for the model list, pull and delete must match ours in path
// and JSON body.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "ai/ollama_manager.h"
#include "ai/ollama_models.h"
#include "ai/ollama_process.h"
#include "domain/state.h"
#include "support/process.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace drelva::ai {
namespace {

namespace fs = std::filesystem;
using test::StubRequest;
using test::StubResponse;

const fs::path kOracleDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "oracle" / "ollama";

StubResponse fake_ollama(const StubRequest& r) {
  StubResponse out;
  if (r.target == "/api/tags") {
    out.body = R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b","size":2019393189,"digest":"a80c4f17acd5"}]})";
  } else if (r.target == "/api/pull") {
    out.content_type = "application/x-ndjson";
    out.body = "{\"status\":\"pulling manifest\"}\n{\"status\":\"downloading\",\"completed\":5,\"total\":10}\n"
               "{\"status\":\"success\"}\n";
  } else if (r.target == "/api/delete") {
    out.body = "";
  } else {
    out.status = 404;
    out.body = R"({"error":"not found"})";
  }
  return out;
}

// Only what the comparison needs: method, path and the parsed body.
json requests_of(const std::vector<StubRequest>& log) {
  json out = json::array();
  for (const auto& r : log)
    out.push_back({{"method", r.method}, {"path", r.target}, {"body", r.body.empty() ? json() : json::parse(r.body)}});
  return out;
}

TEST(OllamaOracle, TheOfficialClientAndOursSendTheSameRequests) {
  auto node = test::find_on_path("node");
  bool installed = fs::exists(kOracleDir / "node_modules" / "ollama");
  if (!node || !installed) {
    if (std::getenv("CI")) FAIL() << "the Ollama client oracle is not installed (scripts/oracles.d/ollama.sh)";
    GTEST_SKIP() << "node or the Ollama client oracle is missing";
  }
  test::TempDir dir("drelva-ollama-oracle-");
  test::StubServer theirs(fake_ollama);
  test::ChildProcess oracle({node->string(), (kOracleDir / "check.mjs").string(), theirs.url(""), "llama3.2:3b"}, {},
                            dir.path());
  auto status = oracle.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status && *status == 0) << oracle.stderr_text();
  auto read = json::parse(oracle.stdout_text());
  EXPECT_EQ(read["list"]["models"][0]["size"], 2019393189);
  EXPECT_EQ(read["pull"].size(), 3u);

  // Ours, against a second fake of the same replies, with a stand-in child in the slot so the
  // managed server counts as installed and running.
  test::StubServer ours(fake_ollama);
  setenv("DRELVA_OLLAMA_PORT", std::to_string(ours.port()).c_str(), 1);
  auto state = std::make_shared<AppState>();
  state->ollama_dir = dir.path() / "ollama";
  state->ollama_process = std::make_shared<OllamaProcess>();
  fs::create_directories(state->ollama_dir / "bin");
  std::ofstream(ollama_binary_path(*state)) << "#!/bin/sh\n";
  pid_t stand_in = 0;
  const char* sleep_argv[] = {"/bin/sleep", "1000", nullptr};
  ASSERT_EQ(posix_spawn(&stand_in, "/bin/sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ), 0);
  state->ollama_process->child = stand_in;

  auto listed = list_ollama_models(*state);
  ASSERT_TRUE(listed) << listed.error();
  start_ollama_pull(state, "llama3.2:3b");
  // Our pull ends with the warm-up, which this fake answers 404: the pull's request is what counts.
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }));
  ASSERT_TRUE(delete_ollama_model(*state, "llama3.2:3b"));
  kill_ollama_child(*state->ollama_process);

  auto their_requests = requests_of(theirs.requests());
  json our_requests = json::array();
  for (const auto& r : requests_of(ours.requests()))
    if (r["path"] != "/api/generate") our_requests.push_back(r);
  EXPECT_EQ(our_requests, their_requests);
}

}  // namespace
}  // namespace drelva::ai
