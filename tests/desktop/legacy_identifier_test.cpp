/*
 * Runs move_legacy_items on real files in a temporary folder and checks the disk afterwards: an
 * item moves only when its old path exists and its new one does not, and one pair's outcome does
 * not affect the others.
 */
#include <gtest/gtest.h>

#include "desktop/legacy_identifier.h"
#include "support/process.h"

using namespace drelva;
namespace fs = std::filesystem;

TEST(LegacyMove, EachItemJudgedByItself) {
  test::TempDir d;
  auto p = d.path();
  // 1: only old exists -> moved; 2: both exist -> untouched; 3: neither; 4: a file, only old.
  test::write_text(p / "old1" / "data.db", "one");
  test::write_text(p / "old2" / "x", "old");
  // The two texts differ, so an overwrite in either direction would show.
  test::write_text(p / "new2" / "x", "new");
  test::write_text(p / "old.plist", "plist");
  move_legacy_items({{p / "old1", p / "new1"}, {p / "old2", p / "new2"}, {p / "old3", p / "new3"},
                     {p / "old.plist", p / "new.plist"}});
  EXPECT_EQ(test::read_text(p / "new1" / "data.db"), "one");
  EXPECT_FALSE(fs::exists(p / "old1"));
  EXPECT_EQ(test::read_text(p / "old2" / "x"), "old");
  EXPECT_EQ(test::read_text(p / "new2" / "x"), "new");
  EXPECT_FALSE(fs::exists(p / "new3"));
  EXPECT_EQ(test::read_text(p / "new.plist"), "plist");
  // A second run moves nothing again.
  move_legacy_items({{p / "old1", p / "new1"}});
  EXPECT_EQ(test::read_text(p / "new1" / "data.db"), "one");
}
