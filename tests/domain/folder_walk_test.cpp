// The shared folder walk: breadth first, every folder once, ending at a loop of parents; and the
// links it walks read from a real workspace database.
#include "domain/folder_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "domain/pages.h"
#include "support/temp_dir.h"

namespace drelva {
namespace {

using Positions = std::vector<std::uint32_t>;

TEST(FolderWalk, BreadthFirstAndEachFolderOnce) {
  struct Case {
    const char* name;
    std::vector<Positions> children;
    Positions starts;
    Positions order;
  } cases[] = {
      // 0 -> {1, 2}, 1 -> {3}, 2 -> {4}: levels in the children's order.
      {"tree", {{1, 2}, {3}, {4}, {}, {}}, {0}, {0, 1, 2, 3, 4}},
      {"a start below another", {{1, 2}, {3}, {}, {}}, {1, 0}, {1, 0, 3, 2}},
      // 0 -> 1 -> 2 -> 0: started inside the loop, each folder comes once.
      {"loop of three", {{1}, {2}, {0}}, {1}, {1, 2, 0}},
      {"own parent", {{0, 1}, {}}, {0}, {0, 1}},
      {"no start", {{1}, {}}, {}, {}},
  };
  for (const auto& c : cases) {
    auto order = walk_folders(c.children.size(), c.starts,
                              [&](std::uint32_t f) -> const Positions& { return c.children[f]; });
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(FolderWalk, LinksAndSubtreeOfAStoredLoop) {
  test::TempDir dir;
  auto pool = db::open_workspace_db(dir.path() / "data.db");
  ASSERT_TRUE(pool);
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  // Top > Mid > Leaf, and X and Y each other's parent (written behind the routes' back).
  auto made = db::exec_script(conn->db(),
                              "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
                              "('top', 'Top', NULL, 't', 't'), ('mid', 'Mid', 'top', 't', 't'),"
                              "('leaf', 'Leaf', 'mid', 't', 't'), ('x', 'X', NULL, 't', 't'),"
                              "('y', 'Y', 'x', 't', 't');"
                              "UPDATE folders SET parent_id = 'y' WHERE id = 'x';");
  ASSERT_TRUE(made) << made.error().message();

  auto links = read_folder_links(conn->db());
  ASSERT_TRUE(links);
  ASSERT_EQ(links->tops.size(), 1u);
  EXPECT_EQ(links->ids[links->tops[0]], "top");
  EXPECT_FALSE(links->find("nope"));

  auto subtree = [&](const char* id) {
    auto ids = subtree_folder_ids(conn->db(), id);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<std::string>{};
  };
  EXPECT_EQ(subtree("top"), (std::vector<std::string>{"top", "mid", "leaf"}));
  EXPECT_EQ(subtree("mid"), (std::vector<std::string>{"mid", "leaf"}));
  EXPECT_EQ(subtree("y"), (std::vector<std::string>{"y", "x"}));
}

}  // namespace
}  // namespace drelva
