#pragma once
// A fake Ollama release host on 127.0.0.1 serving this machine's archive and its sha256sum.txt,
// built from the fake `ollama` of tests/ai (a python script speaking the Ollama API), plus the
// settings that point the application at it and at a free port for the server.
//
//   FakeOllamaRelease release(temp_dir);
//   release.publish(release.pack(release.good_entries()));   // a working install
//   ... ensure_ollama / the routes ...
//   release.starts();                                         // one JSON record per `serve`
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ai/ollama_manager.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/stub_server.h"
#include "util/json.h"

namespace drelva::test {

class FakeOllamaRelease {
 public:
  static inline const std::filesystem::path kScripts = std::filesystem::path(DRELVA_SOURCE_DIR) / "tests" / "ai";
  static constexpr const char* kReleasePath = "/ollama/ollama/releases/latest/download/";

  explicit FakeOllamaRelease(std::filesystem::path work_dir)
      : dir_(std::move(work_dir)), info_(dir_ / "ollama-info.jsonl") {
    host_ = std::make_unique<StubServer>([this](const StubRequest& r) {
      StubResponse out;
      out.content_type = "application/octet-stream";
      auto it = files_.find(r.target);
      if (it == files_.end()) {
        out.status = 404;
        out.body = "Not Found";
      } else {
        out.status = it->second.first;
        out.body = it->second.second;
      }
      return out;
    });
    setenv("DRELVA_OLLAMA_RELEASE_URL", host_->url("").c_str(), 1);
    setenv("DRELVA_OLLAMA_PORT", std::to_string(free_loopback_port()).c_str(), 1);
    setenv("FAKE_OLLAMA_INFO", info_.c_str(), 1);
    unsetenv("FAKE_OLLAMA_NO_BIND");
  }

  const ai::ReleaseBuild& build() const { return build_; }
  const std::filesystem::path& info_file() const { return info_; }

  // The entries of a working archive in this machine's layout.
  json good_entries() const {
    auto fake = (kScripts / "fake_ollama.py").string();
    if (build_.layout == ai::ArchiveLayout::MacOs)
      return json::array({{{"name", "ollama"}, {"source", fake}, {"mode", 0755}}});
    return json::array({{{"name", "./bin/ollama"}, {"source", fake}, {"mode", 04755}},
                        {{"name", "./lib/ollama/libggml-base.so"}, {"content", "lib"}}});
  }

  // Packs entries (see tests/ai/make_archive.py) the way the release archive is compressed, or
  // as `ending` says (".tgz": gzip, else zstd).
  std::string pack(const json& entries, std::string_view ending = {}) {
    auto out = dir_ / ("archive-" + std::to_string(++packed_) + "-" + build_.archive + std::string(ending));
    auto python = find_on_path("python3").value_or("/usr/bin/python3");
    ChildProcess maker({python.string(), (kScripts / "make_archive.py").string(), entries.dump(), out.string()}, {},
                       dir_);
    auto status = maker.wait(std::chrono::seconds(60));
    if (!status || *status != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Serves `archive` (with `status`) and a checksum file listing `hash`, else the archive's own;
  // with `listed` false the checksum file names other archives only.
  void publish(const std::string& archive, std::optional<std::string> hash = std::nullopt, int status = 200,
               bool listed = true) {
    files_.clear();
    published_at_ = host_->requests().size();
    files_[std::string(kReleasePath) + build_.archive] = {status, archive};
    std::string listing = std::string(64, '0') + "  ./ollama-other.tgz\n";
    if (listed) listing += hash.value_or(sha256_hex(archive)) + "  ./" + build_.archive + "\n";
    files_[std::string(kReleasePath) + "sha256sum.txt"] = {200, listing};
  }
  // Whether the archive itself was asked for since it was published.
  bool archive_fetched() const {
    auto requests = host_->requests();
    for (size_t i = published_at_; i < requests.size(); ++i)
      if (requests[i].target == std::string(kReleasePath) + build_.archive) return true;
    return false;
  }

  // Every record the fake wrote (starts, requests, runners), in order.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(info_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The pid of the runner the last warm-up started, 0 when none.
  pid_t last_runner() const {
    pid_t runner = 0;
    for (auto& r : records())
      if (r.contains("runner")) runner = r["runner"].get<pid_t>();
    return runner;
  }
  // The records of each `serve` start.
  std::vector<json> starts() const {
    std::vector<json> out;
    for (auto& r : records())
      if (r.contains("pid")) out.push_back(r);
    return out;
  }

  static std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
    return out;
  }

 private:
  std::filesystem::path dir_, info_;
  ai::ReleaseBuild build_ = *ai::release_build_for_this_machine();
  std::map<std::string, std::pair<int, std::string>> files_;
  std::unique_ptr<StubServer> host_;
  int packed_ = 0;
  size_t published_at_ = 0;
};

}  // namespace drelva::test
