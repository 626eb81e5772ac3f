// The folder tree cache under concurrent reads and writes: a reply it serves is never older
// than the last write that had been answered when the read began.
#include "domain/tree_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/query.h"
#include "domain/pages.h"
#include "domain/records.h"
#include "domain/responses.h"
#include "support/temp_dir.h"

namespace drelva {
namespace {

constexpr std::string_view kNamePrefix = "\"name\":\"renamed ";

// The number in the page's name "renamed N" within the tree reply; -1 when absent.
int rename_number(const std::string& tree) {
  auto at = tree.find(kNamePrefix);
  if (at == std::string::npos) return -1;
  int number = -1;
  const char* begin = tree.data() + at + kNamePrefix.size();
  std::from_chars(begin, tree.data() + tree.size(), number);
  return number;
}

struct Outcome {
  int reads = 0;
  int stale = 0;
  int failed = 0;
  int last = -1;  // the rename the tree shows once the renames are done
};

// Renames the page `renames` times on this thread while `readers` threads read the tree through
// one cache; a read is stale when it shows a rename older than the last one answered before it.
Outcome rename_while_reading(db::Pool& pool, const std::string& user, const std::string& page_id, int renames,
                             int readers) {
  TreeCache cache;
  std::atomic<int> answered{0};  // the last rename whose call has returned
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, stale{0}, failed{0};
  std::latch all_reading(readers);  // each reader has read once before the first rename
  std::vector<std::jthread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&] {
      bool first = true;
      while (writing.load()) {
        const int floor = answered.load();
        auto tree = cache.folder_tree_json(pool, user);
        if (std::exchange(first, false)) all_reading.count_down();
        if (!tree) {
          ++failed;
          continue;
        }
        ++reads;
        if (rename_number(**tree) < floor) ++stale;
      }
    });
  all_reading.wait();
  for (int n = 1; n <= renames; ++n) {
    auto renamed = rename_page_to(pool, page_id, user, fmt::format("renamed {}", n));
    if (!renamed) {
      ADD_FAILURE() << renamed.error().message();
      break;
    }
    answered.store(n);
  }
  writing = false;
  threads.clear();
  auto last = cache.folder_tree_json(pool, user);
  return {reads.load(), stale.load(), failed.load(), last ? rename_number(**last) : -1};
}

TEST(TreeCache, ReadersNeverGetATreeOlderThanTheLastAnsweredRename) {
  constexpr int kRenames = 300;
  test::TempDir dir("drelva-tree-cache-");
  const auto file = dir.path() / "data.db";
  std::string user, page_id;
  {
    auto pool = db::open_workspace_db(file).value();
    auto conn = pool->get().value();
    user = db::query_one<std::string>(conn.db(), "SELECT id FROM users WHERE username = $1",
                                      [](const db::Row& r) { return r.text("id"); }, db::kGuestUsername)
               .value();
    auto folder = insert_folder(*pool, "Folder", std::nullopt, std::nullopt).value();
    page_id = create_page_with_text(*pool, folder.id, user, "renamed 0", std::nullopt, std::nullopt).value().id;
  }
  // One connection: every read borrows the writer's own, whose data_version never shows its own
  // commits, so only the commit hooks' count moves the cache on. Four: reads also run beside the
  // commit on other connections.
  for (size_t connections : {1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} connections", connections));
    auto pool = db::Pool::open(file, connections).value();
    ASSERT_TRUE(rename_page_to(*pool, page_id, user, "renamed 0"));
    auto outcome = rename_while_reading(*pool, user, page_id, kRenames, 4);
    EXPECT_EQ(outcome.stale, 0) << "of " << outcome.reads << " reads";
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(outcome.last, kRenames);
  }
}

}  // namespace
}  // namespace drelva
