#pragma once
// The open-time repair of folder loops. A chain of parents that leads back to itself (stored by
// an older build, whose moves were checked outside the write) has no way in from a top-level
// folder: the loop and its pages vanish from the tree, the export cannot reach them and a delete
// trips the foreign key. Every open breaks each loop by moving its folder with the smallest id
// to the top level, with a warning; nothing else changes, so the loop's folders and pages come
// back as one subtree.
//
// The check reads `id, parent_id` once; only a file that holds a loop takes the write lock, and
// then reads again under it, so two opens of one file at once repair each loop once.
#include <cstddef>

#include "base/error.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace drelva::db {

// The number of loops broken.
Result<std::size_t> break_folder_loops(SQLite::Database& db);

}  // namespace drelva::db
