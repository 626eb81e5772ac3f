// Unpacking the Ollama archive straight through unpack_ollama_archive, on archives packed by
// make_archive.py: what the disk must keep free, and which mode bits an entry may bring.
#include "ai/ollama_unpack.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/ollama_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace drelva::ai {
namespace {

namespace fs = std::filesystem;

const fs::path kTestDir = fs::path(DRELVA_SOURCE_DIR) / "tests" / "ai";
constexpr std::uint64_t kMiB = 1ull << 20;

struct OllamaUnpack : ::testing::Test {
  test::TempDir dir{"drelva-unpack-"};
  fs::path ollama_dir = dir.path() / "ollama";

  // The archive file for `entries` (see make_archive.py), zstd-compressed as the Linux build is.
  fs::path pack(const json& entries, const std::string& name) {
    auto out = dir.path() / (name + ".tar.zst");
    auto python = test::find_on_path("python3").value_or("/usr/bin/python3");
    test::ChildProcess maker({python.string(), (kTestDir / "make_archive.py").string(), entries.dump(), out.string()},
                             {}, dir.path());
    auto status = maker.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status && *status == 0) << maker.stderr_text();
    return out;
  }
  std::uint64_t free_now() const {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  unsigned mode_of(const fs::path& relative) const {
    struct stat st {};
    EXPECT_EQ(::lstat((ollama_dir / relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  }
};

json binary_entry() {
  return {{"name", "./bin/ollama"}, {"source", (kTestDir / "fake_ollama.py").string()}, {"mode", 0755}};
}

TEST_F(OllamaUnpack, TheFreeSpaceFloorCountsTheEntryBeingWritten) {
  // The floor sits half a blob under what is free now: the blob would pass it, a small one not.
  // Half of 240 MiB is the room other processes have to change the free space meanwhile; the
  // blob stays under the 256 MiB between the checks made while data is written.
  constexpr std::uint64_t kBlob = 240 * kMiB;
  const std::uint64_t free = free_now();
  if (free < 4 * kBlob) GTEST_SKIP() << "too little free space for the test";
  struct Case {
    const char* name;
    std::uint64_t blob;
    bool installed;
  } cases[] = {
      {"an entry that would pass the floor", kBlob, false},
      {"an entry that stays above it", kMiB, true},
  };
  UnpackLimits limits;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ollama_dir);
    auto archive = pack(json::array({binary_entry(), {{"name", "./lib/ollama/blob"}, {"zeros", c.blob}}}), "floor");
    limits.min_free = free_now() - kBlob / 2;
    auto outcome = unpack_ollama_archive(archive, ollama_dir, ArchiveLayout::Linux, limits);
    if (c.installed) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(fs::file_size(ollama_dir / "lib" / "ollama" / "blob"), c.blob);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "failed to extract Ollama archive: not enough free disk space");
      EXPECT_FALSE(fs::exists(ollama_dir / "bin"));
      EXPECT_FALSE(fs::exists(ollama_dir / "lib"));
    }
  }
}

TEST_F(OllamaUnpack, SetuidSetgidStickyAndOthersWriteBitsNeverSurvive) {
  struct Case {
    const char* name;
    const char* type;
    unsigned archived;
    unsigned kept;
  } cases[] = {
      {"lib/ollama", "dir", 01777, 0755},
      {"lib/ollama/libggml-base.so", "file", 06777, 0755},
      {"lib/ollama/setgid", "file", 02775, 0755},
      {"lib/ollama/shared", "file", 0666, 0644},
      {"lib/ollama/private", "file", 0600, 0600},
      {"lib/plugins", "dir", 0777, 0755},
      {"lib/closed", "dir", 0500, 0700},
      {"bin", "dir", 03777, 0755},
  };
  auto entries = json::array();
  for (const auto& c : cases)
    entries.push_back({{"name", std::string("./") + c.name}, {"type", c.type}, {"mode", c.archived}});
  auto binary = binary_entry();
  binary["mode"] = 06777;
  entries.push_back(binary);
  auto outcome = unpack_ollama_archive(pack(entries, "modes"), ollama_dir, ArchiveLayout::Linux, UnpackLimits{});
  ASSERT_TRUE(outcome) << outcome.error();
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.name), c.kept) << fmt::format("{}: {:o}", c.name, mode_of(c.name));
  EXPECT_EQ(mode_of("bin/ollama"), 0755u);
}

}  // namespace
}  // namespace drelva::ai
