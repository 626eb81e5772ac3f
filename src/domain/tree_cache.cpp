#include "domain/tree_cache.h"

#include "db/query.h"
#include "domain/pages.h"

namespace drelva {

Result<std::shared_ptr<const std::string>> TreeCache::folder_tree_json(const db::Pool& pool,
                                                                        std::string_view user_id) const {
  std::uint64_t generation = 0;
  {
    // Inside a request the tree's read below borrows this same connection again.
    auto conn = TRY(pool.get());
    try {
      generation = pool.write_generation(conn);
    } catch (const std::exception& e) {
      return fail(db::error_from(e));
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(std::string(user_id)); it != entries_.end() && it->second.generation == generation)
      return it->second.reply;
  }
  // Read after the generation: a write committed meanwhile moves it past the one stored here.
  auto reply = std::make_shared<const std::string>(TRY(drelva::folder_tree_json(pool, user_id)));
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxUsers && !entries_.contains(std::string(user_id))) entries_.clear();
  entries_.insert_or_assign(std::string(user_id), Entry{generation, reply});
  return reply;
}

}  // namespace drelva
