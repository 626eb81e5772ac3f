// Replacing a file through a temporary sibling: names near the folder's limit, and failures that
// name the file asked for.
#include <gtest/gtest.h>

#include <iterator>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/fs.h"

using namespace drelva;

namespace {

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicWrite, ANameAtTheFoldersLimitIsWrittenAndLeavesNoTemporary) {
  test::TempDir dir;
  for (std::size_t length : {242u, 243u, 250u, 255u}) {
    fs::path target = dir.path() / std::string(length, 'n');
    ASSERT_TRUE(atomic_write(target, "first")) << length;
    ASSERT_TRUE(atomic_write(target, "second")) << length;
    EXPECT_EQ(test::read_text(target), "second") << length;
    fs::remove(target);
    EXPECT_EQ(entries_in(dir.path()), 0u) << length;
  }
}

TEST(AtomicWrite, AFailureNamesTheTargetNotTheTemporary) {
  test::TempDir dir;
  fs::path target = dir.path() / "missing" / "file.json";
  auto written = atomic_write(target, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), target.string() + ": No such file or directory");
  EXPECT_EQ(replace_file(target, "x").error(), ENOENT);
  // A failure after the temporary was written (the name is a folder the rename can't replace)
  // leaves nothing behind but what was there.
  fs::create_directories(dir.path() / "taken" / "inside");
  EXPECT_EQ(replace_file(dir.path() / "taken", "x").error(), EISDIR);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}
