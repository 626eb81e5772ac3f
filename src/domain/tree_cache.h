#pragma once
// The folder tree reply, kept per user while nothing has been written to the workspace.
//
// The tree is read far more often than anything changes, and its reply depends on every page,
// folder, grant, team membership and user row. So a kept reply is valid only while the pool's
// write generation (db::Pool::write_generation: every commit of this process, and of any other
// process through PRAGMA data_version) is the one read before the reply was built: any write,
// access changes included, drops every kept reply at once. Nothing is ever served across a
// change; the cost of a write is one rebuild per user who reads the tree afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "db/pool.h"

namespace drelva {

class TreeCache {
 public:
  // Users kept at most; past it the cache starts again empty (each entry is one reply).
  static constexpr std::size_t kMaxUsers = 64;

  // The reply of folder_tree_json(pool, user_id), from the cache when still valid.
  Result<std::shared_ptr<const std::string>> folder_tree_json(const db::Pool& pool, std::string_view user_id) const;

 private:
  struct Entry {
    std::uint64_t generation;
    std::shared_ptr<const std::string> reply;
  };
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace drelva
