/*
 * Reads every folder's id and parent with one statement and turns the rows into links by position,
 * so that later walks need no further query.
 */
#include "domain/folder_walk.h"

#include "db/query.h"

namespace drelva {

std::optional<std::uint32_t> FolderLinks::find(std::string_view id) const {
  auto it = positions.find(std::string(id));
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint32_t> FolderLinks::below(std::uint32_t position) const {
  return walk_folders(ids.size(), std::vector<std::uint32_t>{position},
                      [&](std::uint32_t folder) -> const auto& { return children[folder]; });
}

Result<FolderLinks> read_folder_links(SQLite::Database& db) {
  struct Row {
    std::string id;
    std::optional<std::string> parent_id;
  };
  // In rowid order: the order the per-parent index gives a folder's children.
  auto rows = TRY(db::query_all(db, "SELECT id, parent_id FROM folders ORDER BY rowid", [](const db::Row& r) {
    return Row{r.text("id"), r.opt_text("parent_id")};
  }));
  FolderLinks links;
  links.ids.reserve(rows.size());
  links.children.resize(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    links.positions.emplace(rows[i].id, i);
    links.ids.push_back(std::move(rows[i].id));
  }
  // A second pass, because a child's row may be stored before its parent's and find() needs every
  // id indexed first. A folder whose parent id is not found becomes neither a top nor a child, so
  // a walk from the tops does not reach it.
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const auto& parent = rows[i].parent_id;
    if (!parent) {
      links.tops.push_back(i);
    } else if (auto p = links.find(*parent)) {
      links.children[*p].push_back(i);
    }
  }
  return links;
}

}  // namespace drelva
