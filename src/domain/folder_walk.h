#pragma once
// The one walk down the stored folder tree, shared by the folder tree, the subtree of a delete or
// a copy, the move guard and the export.
//
//   auto order = walk_folders(folders.size(), roots, [&](std::uint32_t f) -> const auto& {
//     return folders[f].children;
//   });
//   for (auto f : order) ...                                  // every parent before its children
//   for (auto it = order.rbegin(); it != order.rend(); ++it)  // every child before its parent
//
// The tree is stored as one `parent_id` per folder, and nothing in the schema stops a chain of
// parents from looping (an update that moved a folder under itself before the guard existed, a
// pulled or imported row). Such a loop has no way in from a top-level folder, but a walk that
// starts inside it would go round for ever: every walk here visits each folder once and so stops
// at the cycle.
//
// Folders are positions in a list the caller holds, so the walk allocates two vectors and no
// string; `children_of(position)` gives a folder's children as positions, in the order the caller
// wants them walked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace drelva {

// How many folders a chain may hold, a top-level folder counting one: what the API lets a
// workspace hold (create, move, copy, import), what an export writes and an import reads back.
// Deeper chains would cost the export file's reader and writer stack in proportion.
inline constexpr std::size_t kMaxFolderDepth = 250;

// The starts (each once), then their children, then theirs: breadth first, each level in the
// order `children_of` gives. A folder already met is not walked again.
template <typename Index, typename ChildrenOf>
std::vector<Index> walk_folders(std::size_t count, const std::vector<Index>& starts, ChildrenOf&& children_of) {
  std::vector<bool> met(count, false);
  std::vector<Index> order;
  auto meet = [&](Index folder) {
    if (met[folder]) return;
    met[folder] = true;
    order.push_back(folder);
  };
  for (Index start : starts) meet(start);
  for (std::size_t i = 0; i < order.size(); ++i)
    for (Index child : children_of(order[i])) meet(child);
  return order;
}

// Every folder's id and parent, by position, for the walks that start from an id.
struct FolderLinks {
  std::vector<std::string> ids;
  std::vector<std::vector<std::uint32_t>> children;  // in the order the rows were stored
  std::vector<std::uint32_t> tops;                   // folders without a parent
  std::unordered_map<std::string, std::uint32_t> positions;

  std::optional<std::uint32_t> find(std::string_view id) const;
  // The folder at `position` and everything below it.
  std::vector<std::uint32_t> below(std::uint32_t position) const;
};

// One statement over `folders`, in the order the rows were stored.
Result<FolderLinks> read_folder_links(SQLite::Database& db);

}  // namespace drelva
