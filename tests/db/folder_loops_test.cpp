// Loops of folder parents as an older build could store them, broken when the file is opened:
// each loop's smallest id moves to the top level, everything else keeps its parent, and an open
// of a sound tree writes nothing.
#include "db/folder_loops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "db/open.h"
#include "db/query.h"
#include "util/ids.h"

namespace drelva::db {
namespace {

namespace fs = std::filesystem;

using Parents = std::map<std::string, std::optional<std::string>>;

// Reads the whole tree as id to parent, with nullopt for a top-level folder. A failed query fails
// the test and gives an empty map.
Parents parents_of(SQLite::Database& db) {
  Parents out;
  auto rows = query_all(db, "SELECT id, parent_id FROM folders", [](const Row& r) {
    return std::pair{r.text("id"), r.opt_text("parent_id")};
  });
  EXPECT_TRUE(rows);
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

TEST(FolderLoops, EachLoopIsBrokenAtItsSmallestIdWhenTheFileIsOpened) {
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    Parents stored, opened;
  };
  // In the second case m, k and z form a loop through k, z and m; k is the smallest id, so it
  // alone loses its parent, and t stays under m. In the third, a is smaller than k but only leads
  // into the loop, so k is still the one moved.
  const Case cases[] = {
      {"a folder that is its own parent", {{"a", "a"}}, {{"a", none}}},
      {"a loop of three with a folder hanging off it, beside a sound tree",
       {{"m", "k"}, {"k", "z"}, {"z", "m"}, {"t", "m"}, {"r", none}, {"s", "r"}},
       {{"m", "k"}, {"k", none}, {"z", "m"}, {"t", "m"}, {"r", none}, {"s", "r"}}},
      {"a loop entered from a folder below it with a smaller id, at a folder that is not the loop's smallest",
       {{"a", "z"}, {"z", "m"}, {"m", "k"}, {"k", "z"}},
       {{"a", "z"}, {"z", "m"}, {"m", "k"}, {"k", none}}},
      {"two loops", {{"b", "a"}, {"a", "b"}, {"d", "c"}, {"c", "d"}},
       {{"b", "a"}, {"a", none}, {"d", "c"}, {"c", none}}},
      {"a parent that is gone, which is no loop", {{"x", "gone"}, {"y", "x"}}, {{"x", "gone"}, {"y", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a directory of its own, which opening the database creates.
    const fs::path file = fs::temp_directory_path() / ("drelva-loops-" + new_uuid()) / "data.db";
    {
      // This open only builds the schema. The pool and connection close with the block, so the
      // loops inserted here are first met by the opens below.
      auto pool = open_workspace_db(file);
      ASSERT_TRUE(pool) << pool.error().message();
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      // Rows go in by id order, so k is stored before its parent z exists, and the parent "gone"
      // never does. The setting belongs to the connection, hence the switch back on afterwards.
      ASSERT_TRUE(exec_script(conn->db(), "PRAGMA foreign_keys = OFF"));
      for (const auto& [id, parent] : c.stored)
        ASSERT_TRUE(exec(conn->db(),
                         "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ($1, $1, $2, 't', 't')",
                         id, parent));
      ASSERT_TRUE(exec_script(conn->db(), "PRAGMA foreign_keys = ON"));
    }
    // The first open repairs the file; the second must find it sound and change nothing.
    for (int open = 0; open < 2; ++open) {
      auto pool = open_workspace_db(file);
      ASSERT_TRUE(pool) << pool.error().message();
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      EXPECT_EQ(parents_of(conn->db()), c.opened) << "open " << open;
      // Only the moved folders were written.
      auto untouched = query_one(conn->db(), "SELECT COUNT(*) AS n FROM folders WHERE updated_at = 't'",
                                 [](const Row& r) { return r.i64("n"); });
      ASSERT_TRUE(untouched);
      std::int64_t kept = 0;
      // Counts folders whose parent is the same before and after. In the second case five of six
      // keep theirs, so five rows must still carry the timestamp 't'.
      for (const auto& [id, parent] : c.opened) kept += parent == c.stored.at(id) ? 1 : 0;
      EXPECT_EQ(*untouched, kept);
      auto again = break_folder_loops(conn->db());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
    }
    // The error code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
  }
}

}  // namespace
}  // namespace drelva::db
