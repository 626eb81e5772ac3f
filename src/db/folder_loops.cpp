#include "db/folder_loops.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "db/pool.h"
#include "db/query.h"
#include "util/time.h"

namespace drelva::db {

namespace {

struct LoopTop {
  std::string id;
  std::size_t size = 0;  // folders on the loop
};

// The smallest id on each loop of parents. Each folder has one parent, so following parents from
// every folder in turn meets each loop exactly once, on the walk that first enters it.
Result<std::vector<LoopTop>> loop_tops(SQLite::Database& db) {
  struct Row {
    std::string id;
    std::optional<std::string> parent_id;
  };
  // By id, so the first folder of a loop by position is its smallest id.
  auto rows = TRY(query_all(db, "SELECT id, parent_id FROM folders ORDER BY id", [](const db::Row& r) {
    return Row{r.text("id"), r.opt_text("parent_id")};
  }));
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) position.emplace(rows[i].id, i);
  auto parent_of = [&](std::size_t folder) {
    const auto& parent = rows[folder].parent_id;
    if (!parent) return kNone;
    auto it = position.find(*parent);
    return it == position.end() ? kNone : it->second;
  };

  enum : std::uint8_t { kUnseen, kOnWalk, kDone };
  std::vector<std::uint8_t> state(rows.size(), kUnseen);
  std::vector<LoopTop> tops;
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < rows.size(); ++start) {
    walk.clear();
    std::size_t folder = start;
    while (folder != kNone && state[folder] == kUnseen) {
      state[folder] = kOnWalk;
      walk.push_back(folder);
      folder = parent_of(folder);
    }
    if (folder != kNone && state[folder] == kOnWalk) {
      // The walk came back to `folder`: the loop is the walk from there on.
      std::size_t smallest = folder, size = 0;
      for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
        ++size;
        smallest = std::min(smallest, *it);
        if (*it == folder) break;
      }
      tops.push_back({rows[smallest].id, size});
    }
    for (std::size_t f : walk) state[f] = kDone;
  }
  return tops;
}

}  // namespace

Result<std::size_t> break_folder_loops(SQLite::Database& db) {
  if (TRY(loop_tops(db)).empty()) return 0;
  auto tx = TRY(Tx::begin(db));
  const auto tops = TRY(loop_tops(db));
  const std::string now = now_rfc3339();
  for (const auto& top : tops) {
    TRY(exec(db, "UPDATE folders SET parent_id = NULL, updated_at = $1 WHERE id = $2", now, top.id));
    log::warn(log::kDb, "folder {} was on a loop of {} folders; moved it to the top level", top.id, top.size);
  }
  TRY(tx.commit());
  return tops.size();
}

}  // namespace drelva::db
