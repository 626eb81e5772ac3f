// The managed Ollama server against a local fake release host and a fake `ollama` (a python
// script that speaks the Ollama API), packed the way the real release archives are.
#include "ai/ollama_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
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

// Built from the source folder, so the fake script is found whatever directory the tests run in.
const fs::path kTestDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "ai";

// Signal 0 delivers nothing and just asks whether the process exists. A zombie still exists, so
// this turns false only after the process has been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A data folder, a workspace state pointing at it, and a fake release host with its settings.
struct OllamaFixture : ::testing::Test {
  // The order of these members matters: release is built from the path of dir, and build refers
  // into release. Destruction runs the other way round, so the folder outlives the release host
  // that uses it.
  test::TempDir dir{"drelva-ollama-"};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::FakeOllamaRelease release{dir.path()};
  const ReleaseBuild& build = release.build();

  void SetUp() override {
    state->ollama_dir = dir.path() / "ollama";
    state->ollama_process = std::make_shared<OllamaProcess>();
  }
  // GoogleTest runs this after a failed ASSERT too, so a test that stops halfway leaves no fake
  // server or pull task for the next one.
  void TearDown() override {
    kill_ollama_child(*state->ollama_process);
    stop_ollama_pulls();
  }
  std::string pack(const json& entries) { return release.pack(entries); }
  json good_entries() const { return release.good_entries(); }
  // Without a hash the archive is published with a checksum that matches, which is how the
  // successful installs below do it. Passing a hash forces a mismatch, and listed = false leaves
  // the archive out of the checksum file.
  void publish(const std::string& archive, std::optional<std::string> hash = std::nullopt, int status = 200,
               bool listed = true) {
    release.publish(archive, std::move(hash), status, listed);
  }
  std::vector<json> starts() const { return release.starts(); }
  std::vector<json> records() const { return release.records(); }
};

TEST_F(OllamaFixture, FailedInstallsLeaveNothingBehindAndStartNothing) {
  // The path at which the layout of this build expects the binary, so that the link case is
  // refused for being a link and not for lying in the wrong place.
  std::string name = build.layout == ArchiveLayout::Linux ? "./bin/ollama" : "ollama";
  auto fake = (kTestDir / "fake_ollama.py").string();
  struct Case {
    std::string label;
    json entries;  // null: the archive answers 404
    bool wrong_hash;
    std::string error;
    bool listed = true;  // the checksum file has a line for the archive
  };
  const Case cases[] = {
      {"archive 404", nullptr, false, "failed to download Ollama: HTTP status 404 Not Found"},
      {"checksum mismatch", good_entries(), true, "failed to download Ollama: checksum mismatch"},
      {"no checksum published", good_entries(), false,
       "failed to download Ollama: sha256sum.txt lists no checksum for " + build.archive, false},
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
    // Each case starts without an ollama folder, so the checks below cannot pass or fail on what
    // the case before it left.
    fs::remove_all(state->ollama_dir);
    if (c.entries.is_null()) publish("", std::nullopt, 404);
    else
      publish(pack(c.entries), c.wrong_hash ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt, 200,
              c.listed);
    auto outcome = ensure_ollama(*state);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    if (!c.listed) {
      EXPECT_FALSE(release.archive_fetched());  // refused before the download
    }
    EXPECT_FALSE(ollama_installed(*state));
    EXPECT_FALSE(fs::exists(state->ollama_dir / "download.part"));
    // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
    // dangling link left at this place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state->ollama_dir / "bin" / "ollama")));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir.path() / "escaped2"));
    // The process id in the name is the one used in the case table, and it keeps test runs at the
    // same time from seeing each other's file.
    EXPECT_FALSE(fs::exists("/tmp/drelva-absolute-" + std::to_string(getpid())));
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(ollama_running(*state));
  }
}

// Every entry below `root` with its type, mode, content or link target: what must not change.
std::string listing_with_modes(const fs::path& root) {
  std::string out;
  std::error_code ec;
  struct stat st {};
  // lstat describes a link at the root itself and does not enter it. A missing root gives a text
  // of its own, so a path that appears or vanishes also changes the listing.
  if (::lstat(root.c_str(), &st) != 0) return "absent";
  out += fmt::format(". {:o}\n", st.st_mode);
  if (!S_ISDIR(st.st_mode)) return out;
  std::vector<fs::path> paths;
  // The iterator does not descend into linked folders by default, so the listing stays below root.
  // With an error code the walk ends on a failure instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  // Directory order is unspecified, and two listings are compared as whole strings, so the paths
  // need a fixed order.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    ::lstat(p.c_str(), &st);
    // st_mode holds the file type along with the permissions: a regular file with mode 0644 prints
    // as 100644. Replacing a file by a link or a folder therefore shows up as well as a chmod.
    out += fmt::format("{} {:o}", fs::relative(p, root).string(), st.st_mode);
    if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) out += " " + test::read_text(p);
    out += "\n";
  }
  return out;
}

// Regular files, folders and links that stay inside only, and no unfinished install.
std::vector<std::string> odd_entries(const fs::path& ollama) {
  std::vector<std::string> odd;
  std::error_code ec;
  // The trailing slash keeps a sibling such as "ollama2" from passing as inside. It also means
  // that a link resolving to the ollama folder itself is reported.
  auto inside = fs::weakly_canonical(ollama).string() + "/";
  // A folder that does not exist sets the error code and skips the loop, so an install that never
  // created it yields an empty list.
  for (auto it = fs::recursive_directory_iterator(ollama, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The type of the entry itself, not of what it links to. Devices, FIFOs and sockets fall
    // outside the three accepted kinds.
    auto type = it->symlink_status().type();
    if (type != fs::file_type::regular && type != fs::file_type::directory && type != fs::file_type::symlink)
      odd.push_back(it->path().string());
    // The link is judged by where it resolves to, following links on the way, because the text of
    // its target can look harmless and still lead out.
    if (type == fs::file_type::symlink && !fs::weakly_canonical(it->path()).string().starts_with(inside))
      odd.push_back(it->path().string() + " points out");
    if (it->path().filename().string().starts_with(".staging-")) odd.push_back(it->path().string());
  }
  return odd;
}

TEST_F(OllamaFixture, HostileArchivesChangeNothingOutsideAndInstallNothing) {
  // The archives below use the bin/ and lib/ folders of the Linux layout, and the expected errors
  // depend on it.
  if (build.layout != ArchiveLayout::Linux) GTEST_SKIP() << "the Linux build's layout";
  auto fake = (kTestDir / "fake_ollama.py").string();
  // A decoy beside the data folder's ollama/: an `ollama` file that would run if made executable,
  // and an `ollama/` folder that a clean-up through a link would delete.
  auto decoy = dir.path() / "decoy";
  fs::create_directories(decoy / "with-file");
  fs::create_directories(decoy / "with-folder" / "ollama");
  // If this script were ever run, it would create "ran" inside the decoy, and the comparison of
  // listings below would catch it.
  test::write_text(decoy / "with-file" / "ollama", "#!/bin/sh\ntouch " + (decoy / "ran").string() + "\n");
  ::chmod((decoy / "with-file" / "ollama").c_str(), 0644);
  test::write_text(decoy / "with-folder" / "ollama" / "keep.txt", "keep");
  const std::string file_dir = (decoy / "with-file").string(), folder_dir = (decoy / "with-folder").string();
  // /tmp/ollama is recorded because one case links bin to /tmp, where bin/ollama would resolve to
  // that path. It may well be absent, and must then stay so.
  const std::string decoy_before = listing_with_modes(decoy), tmp_before = listing_with_modes("/tmp/ollama");

  const std::string missing = "Ollama archive didn't contain the expected `ollama` binary";
  struct Case {
    std::string label;
    json entries;
    std::string error;  // a prefix of the failure text
  };
  // The relative targets are counted from a staging folder inside ollama/. From .staging-x/lib,
  // "../../.." is the data folder, so lib/up would reach the decoy. "here/../.." reads like the
  // archive root, but here resolves to lib itself, so the two steps up end one level above that
  // root.
  const Case cases[] = {
      {"bin links to a folder holding an ollama file",
       json::array({{{"name", "./bin"}, {"type", "symlink"}, {"target", file_dir}}}), missing},
      {"bin links to a folder holding an ollama folder",
       json::array({{{"name", "./bin"}, {"type", "symlink"}, {"target", folder_dir}},
                    {{"name", "./bin/ollama/keep.txt"}, {"content", "replaced"}}}),
       missing},
      {"bin links to /tmp", json::array({{{"name", "./bin"}, {"type", "symlink"}, {"target", "/tmp"}}}), missing},
      {"links in lib point out, bin through an in-tree link",
       json::array({{{"name", "./lib/ollama"}, {"type", "symlink"}, {"target", folder_dir}},
                    {{"name", "./lib/ollama/libggml-base.so"}, {"content", "lib"}},
                    {{"name", "./lib/up"}, {"type", "symlink"}, {"target", "../../../decoy/with-file"}},
                    {{"name", "./lib/here"}, {"type", "symlink"}, {"target", "."}},
                    {{"name", "./lib/chain"}, {"type", "symlink"}, {"target", "here/../.."}},
                    {{"name", "./lib/up/ollama"}, {"content", "x"}},
                    {{"name", "./bin"}, {"type", "symlink"}, {"target", "lib/ollama"}},
                    {{"name", "./bin/ollama"}, {"source", fake}, {"mode", 0755}}}),
       missing},
      {"hard links out",
       json::array({{{"name", "./bin/ollama"}, {"type", "hardlink"}, {"target", file_dir + "/ollama"}},
                    {{"name", "./lib/x"}, {"type", "hardlink"}, {"target", "../../decoy/with-file/ollama"}}}),
       missing},
      {"a device node and a FIFO",
       json::array({{{"name", "./bin/ollama"}, {"type", "chardev"}}, {{"name", "./lib/pipe"}, {"type", "fifo"}}}),
       missing},
      {"truncated",
       json::array({{{"name", "./lib/ollama/libggml-base.so"}, {"content", "lib"}},
                    {{"name", "./bin/ollama"}, {"source", fake}, {"mode", 0755}, {"truncate", true}}}),
       "failed to extract Ollama archive: "},
      {"12 GiB of zeros",
       json::array({{{"name", "./bin/ollama"}, {"source", fake}, {"mode", 0755}},
                    {{"name", "./lib/ollama/blob"}, {"zeros", 12ull << 30}}}),
       "failed to extract Ollama archive: the archive unpacks to more than 8 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(state->ollama_dir);
    publish(pack(c.entries));
    auto outcome = ensure_ollama(*state);
    ASSERT_FALSE(outcome);
    // A prefix is enough here since the error for the truncated archive goes on with a detail that
    // the test does not fix.
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    // The text for a missing binary is complete as it stands, so nothing may follow it.
    if (c.error == missing) {
      EXPECT_EQ(outcome.error(), missing);
    }
    EXPECT_EQ(listing_with_modes(decoy), decoy_before);
    EXPECT_EQ(listing_with_modes("/tmp/ollama"), tmp_before);
    EXPECT_FALSE(ollama_installed(*state));
    // No entry named bin may remain, not even a link, since a later lookup of bin/ollama would go
    // through it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state->ollama_dir / "bin")));
    EXPECT_EQ(odd_entries(state->ollama_dir), std::vector<std::string>{});
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(ollama_running(*state));
  }

  // What an interrupted install left (a staging folder with a link out in it, a half bin) is
  // cleared by the next one, without following the link.
  fs::remove_all(state->ollama_dir);
  fs::create_directories(state->ollama_dir / ".staging-old" / "bin");
  fs::create_directory_symlink(folder_dir, state->ollama_dir / ".staging-old" / "out");
  // The target holds a folder named ollama, so unpacking lib/ollama through this link would write
  // into the decoy.
  fs::create_directory_symlink(folder_dir, state->ollama_dir / "lib");
  fs::create_directory_symlink(file_dir, state->ollama_dir / "bin");  // as an older install made it
  // bin/ollama does resolve to a file here, the one in the decoy, and still must not count as an
  // installed server.
  EXPECT_FALSE(ollama_installed(*state));
  test::write_text(state->ollama_dir / ".staging-old" / "bin" / "ollama", "half");
  // A good build with links among its libraries: the ones that stay inside are kept.
  auto entries = good_entries();
  // Two of these stay inside: sibling.so points to its neighbour and here to lib itself. The
  // others leave: out is absolute, chain climbs two levels from lib, and up climbs three from
  // lib/ollama, which is one more than the depth of that folder.
  for (auto [name, target] : {std::pair{"./lib/ollama/sibling.so", "libggml-base.so"}, {"./lib/ollama/out", "/etc"},
                              {"./lib/here", "."}, {"./lib/chain", "here/../.."}, {"./lib/ollama/up", "../../.."}})
    entries.push_back({{"name", name}, {"type", "symlink"}, {"target", target}});
  publish(pack(entries));
  auto good = ensure_ollama(*state);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(ollama_installed(*state));
  // With symlink_status a link to a folder does not count as a folder, so this proves that the
  // planted lib and bin links were replaced by real folders.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(state->ollama_dir / "lib")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(state->ollama_dir / "bin")));
  // Reading through the link gives the content of libggml-base.so, so the link was kept and its
  // target lies beside it.
  EXPECT_EQ(test::read_text(state->ollama_dir / "lib" / "ollama" / "sibling.so"), "lib");
  EXPECT_TRUE(fs::is_symlink(state->ollama_dir / "lib" / "here"));
  // Had out, chain or up been installed, each would be listed here as pointing out.
  EXPECT_EQ(odd_entries(state->ollama_dir), std::vector<std::string>{});
  // keep.txt is still there, so clearing the old staging folder and the old links removed the
  // links and not what they pointed to.
  EXPECT_EQ(listing_with_modes(decoy), decoy_before);
  // The start records cover the whole test: none from the refused archives and one from the good
  // install.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(OllamaFixture, TooLittleFreeDiskSpaceInstallsNothing) {
  auto archive = dir.path() / ("good-" + build.archive);
  test::write_text(archive, pack(good_entries()));
  UnpackLimits limits;
  limits.min_free = std::uint64_t{1} << 62;  // more than any disk has
  // Unpacking is called directly, without the release host, because the limits are passed in here.
  auto outcome = extract_ollama_archive(archive, state->ollama_dir, build.layout, limits);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "failed to extract Ollama archive: not enough free disk space");
  EXPECT_FALSE(ollama_installed(*state));
  EXPECT_EQ(odd_entries(state->ollama_dir), std::vector<std::string>{});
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
  // The mask 07777 takes in the setuid, setgid and sticky bits besides the permissions, so a mode
  // of 04755 would fail where a mask of 0777 would let it through.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid from the archive
  if (build.layout == ArchiveLayout::Linux) {
    EXPECT_TRUE(fs::exists(state->ollama_dir / "lib" / "ollama" / "libggml-base.so"));
  }

  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto& child = started[0];
  EXPECT_EQ(child["argv"].size(), 2u);
  EXPECT_EQ(child["argv"][1], "serve");
  // Both sides are made canonical because the temporary folder may itself be reached through a
  // link, while the child reports its resolved directory.
  EXPECT_EQ(fs::canonical(child["cwd"].get<std::string>()), fs::canonical(ollama_bin_dir(*state)));
  EXPECT_EQ(child["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(ollama_port()));
  EXPECT_EQ(fs::path(child["env"]["OLLAMA_MODELS"].get<std::string>()), fs::absolute(ollama_models_dir(*state)));
  // The secret that opens the stored provider keys must not reach the child through its
  // environment.
  EXPECT_FALSE(child["env"].contains("API_KEY_ENC_SECRET"));
  EXPECT_EQ(child["pgid"], child["pid"]);  // a process group of its own

  // Started again, and twice at once: still the one child.
  ASSERT_TRUE(start_ollama(*state));
  // Two starts race here. Both must succeed, and the count below shows that neither spawned a
  // second child.
  std::thread other([&] { EXPECT_TRUE(start_ollama(*state)); });
  EXPECT_TRUE(start_ollama(*state));
  other.join();
  EXPECT_EQ(starts().size(), 1u);

  // Killed from outside: no longer running, and the next start spawns anew.
  pid_t first = child["pid"].get<pid_t>();
  ::kill(first, SIGKILL);
  // kill() returns before the process is gone, so the state is polled. The start after it relies
  // on the death having been noticed.
  ASSERT_TRUE(test::eventually([&] { return !ollama_running(*state); }));
  ASSERT_TRUE(start_ollama(*state));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(OllamaFixture, TheMacOsArchiveUnpacksIntoBinAndNothingLeavesIt) {
  // The macOS build: a gzip-compressed tar with `ollama` at its top, unpacked into ollama/bin.
  auto fake = (kTestDir / "fake_ollama.py").string();
  auto archive = dir.path() / "ollama-darwin.tgz";
  {
    // The stream is closed at the end of this block. Otherwise the extraction could read an
    // archive whose last bytes are still buffered.
    std::ofstream out(archive, std::ios::binary);
    out << release.pack(json::array({{{"name", "ollama"}, {"source", fake}, {"mode", 0755}},
                                     {{"name", "./lib/libmlx.dylib"}, {"content", "lib"}},
                                     {{"name", "../outside"}, {"content", "x"}}}),
                        ".tgz");
  }
  // The layout is an argument, so the macOS unpacking is tested on whichever platform the tests
  // run.
  auto outcome = extract_ollama_archive(archive, state->ollama_dir, ArchiveLayout::MacOs);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(ollama_installed(*state));
  // The root of this archive is ollama/bin, so "./lib/libmlx.dylib" lands in bin/lib and not
  // beside bin.
  EXPECT_TRUE(fs::exists(state->ollama_dir / "bin" / "lib" / "libmlx.dylib"));
  // Seen from bin, "../outside" would be ollama/outside. The entry is left out, yet the install as
  // a whole succeeds.
  EXPECT_FALSE(fs::exists(state->ollama_dir / "outside"));
  EXPECT_TRUE(fs::is_directory(state->ollama_dir / "models"));
}

TEST_F(OllamaFixture, StopEndsTheServerAndTheRunnersItStarted) {
  publish(pack(good_entries()));
  ASSERT_TRUE(ensure_ollama(*state));
  // The warm-up makes the fake start a "runner" in its process group.
  ASSERT_TRUE(warm_model(*state, "llama3.2:3b"));
  pid_t server = starts().at(0)["pid"].get<pid_t>();
  pid_t runner = release.last_runner();
  // 0 stands for no runner seen. Without this check the test could go on to probe process 0, which
  // kill() takes as the caller's own group.
  ASSERT_NE(runner, 0);
  ASSERT_TRUE(stop_ollama(*state));
  EXPECT_FALSE(alive(server));  // reaped: not even a zombie
  // The runner was started by the server and not by this process, so reaping it is up to whichever
  // process inherits it. Until then it can linger as a zombie, so the state Z in /proc counts as
  // ended too.
  EXPECT_TRUE(test::eventually([&] { return !alive(runner) || test::read_text("/proc/" + std::to_string(runner) + "/stat").find(" Z ") != std::string::npos; }));
  EXPECT_FALSE(ollama_running(*state));
  EXPECT_TRUE(stop_ollama(*state));  // nothing running: still fine

  // A server that dies by itself takes its runners along once that is noticed.
  ASSERT_TRUE(start_ollama(*state));
  ASSERT_TRUE(warm_model(*state, "llama3.2:3b"));
  pid_t second = starts().at(1)["pid"].get<pid_t>();
  pid_t orphan = release.last_runner();
  // The second server must have a runner of its own, or the check below would pass on the one that
  // ended earlier.
  ASSERT_NE(orphan, runner);
  ::kill(second, SIGKILL);
  // Besides waiting, the polling is what lets the manager notice the death, and the runners are
  // ended as a result of that.
  ASSERT_TRUE(test::eventually([&] { return !ollama_running(*state); }));
  EXPECT_TRUE(test::eventually([&] { return !alive(orphan) || test::read_text("/proc/" + std::to_string(orphan) + "/stat").find(" Z ") != std::string::npos; }));
}

TEST_F(OllamaFixture, StartingWhatIsNotInstalledOrNeverAnswersFails) {
  // start_ollama does not install anything by itself; ensure_ollama and a pull do.
  auto missing = start_ollama(*state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Ollama isn't installed yet");

  publish(pack(good_entries()));
  // The fake server inherits this variable from the test process. The install itself succeeds, so
  // the failure comes from waiting for an answer.
  setenv("FAKE_OLLAMA_NO_BIND", "1", 1);
  auto silent = ensure_ollama(*state);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Ollama server didn't respond after starting");
  EXPECT_TRUE(ollama_running(*state));  // the child stays in the slot
}

TEST_F(OllamaFixture, ModelsAreListedPulledAndDeleted) {
  // Listing without a server is an empty list and no error, while deleting without one fails.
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
  // The call returns the first progress at once. Installing, starting and pulling go on in the
  // background.
  EXPECT_EQ(dump_json(first),
            R"({"model":"new:model","status":"starting","completed":0,"total":0,"done":false,"error":null})");
  // The long limit covers the download, the unpacking and the start of the server as well as the
  // pull.
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  // The counts stay as the server last reported them: success does not raise 60 to the total of
  // 100, so done is the field that tells the end.
  EXPECT_EQ(dump_json(ollama_pull_progress(*state)),
            R"({"model":"new:model","status":"success","completed":60,"total":100,"done":true,"error":null})");

  auto listed = list_ollama_models(*state);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(dump_json(*listed),
            R"([{"name":"llama3.2:3b","size":2019393189},{"name":"tiny:latest","size":1234},{"name":"new:model","size":99}])");
  ASSERT_TRUE(delete_ollama_model(*state, "tiny:latest"));
  // The second delete reaches the server, whose status and body are passed on in the error text.
  auto gone = delete_ollama_model(*state, "tiny:latest");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), R"(Ollama returned 404 Not Found: {"error": "model 'tiny:latest' not found"})");

  start_ollama_pull(state, "unknown:model");
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  auto failed = ollama_pull_progress(*state);
  // A failed pull is done as well and keeps the last status it had reached, so it is the error
  // field that tells it from a success.
  EXPECT_EQ(failed["status"], "pulling manifest");
  EXPECT_EQ(failed["error"],
            R"(Ollama returned 404 Not Found: {"error": "model 'unknown:model' not found, try pulling it first"})");
}

TEST_F(OllamaFixture, AReplacedPullNeverWritesIntoTheNewerProgress) {
  publish(pack(good_entries()));
  // Installing first leaves the two pulls below with a running server, so they overlap in the pull
  // itself and not in the install.
  ASSERT_TRUE(ensure_ollama(*state));
  setenv("FAKE_OLLAMA_PULL_LINES", "0", 1);
  start_ollama_pull(state, "new:model");
  // This replaces the progress while the first pull may still be running. From here on, what the
  // first one reports must be dropped.
  start_ollama_pull(state, "tiny:latest");
  ASSERT_TRUE(test::eventually([&] { return ollama_pull_progress(*state)["done"] == true; }, std::chrono::seconds(60)));
  // done can turn true while the replaced task is still finishing. Reading the progress after both
  // have ended means that a late write from it would show below.
  stop_ollama_pulls();  // both tasks have ended
  auto progress = ollama_pull_progress(*state);
  EXPECT_EQ(progress["model"], "tiny:latest");
  EXPECT_EQ(progress["status"], "success");
  EXPECT_TRUE(progress["error"].is_null());
}

}  // namespace
}  // namespace drelva::ai
