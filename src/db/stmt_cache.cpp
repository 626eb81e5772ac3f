/*
 * Hands out prepared SQLite statements for a connection and takes them back for reuse. A lookup
 * through `of` finds the connection's cache, `take` marks an entry in use and moves it to the
 * front, and `give_back` resets it and makes it evictable again. Each entry sits in one list, and
 * two maps hold iterators into it, so removal has to update all three together. The registry has a
 * mutex, but a cache's own containers have none, so calls on one cache must not overlap.
 */
#include "db/stmt_cache.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <SQLiteCpp/Exception.h>

namespace drelva::db {

namespace {

// Connection -> cache. Looked up on every statement, so each thread keeps the last few answers
// and trusts them while no cache was registered or unregistered since (the generation).
std::mutex g_registry_mutex;
std::unordered_map<sqlite3*, StmtCache*> g_registry;
std::atomic<std::uint64_t> g_generation{1};

struct Remembered {
  sqlite3* db = nullptr;
  StmtCache* cache = nullptr;
  std::uint64_t generation = 0;
};
constexpr size_t kRemembered = 8;
thread_local std::array<Remembered, kRemembered> t_remembered{};
thread_local size_t t_next_slot = 0;

void register_cache(sqlite3* db, StmtCache* cache) {
  std::lock_guard lock(g_registry_mutex);
  if (cache) g_registry[db] = cache;
  else g_registry.erase(db);
  // Raised while the mutex is held, so a generation read under that mutex matches the map's
  // contents exactly. Every thread's remembered answers go stale at once.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Before any connection of this process opens (static initialisation), and again from the pool
// in case a static connection came first (then SQLite refuses the change and nothing happens).
const bool g_configured = (configure_sqlite(), true);

}  // namespace

void configure_sqlite() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

StmtCache::StmtCache(sqlite3* db, size_t capacity) : db_(db), capacity_(capacity == 0 ? 1 : capacity) {
  (void)g_configured;
  register_cache(db_, this);
}

StmtCache::~StmtCache() {
  register_cache(db_, nullptr);
  for (auto& e : entries_) sqlite3_finalize(e.statement);
}

// A null answer is remembered too, so a connection without a cache also skips the mutex. Empty
// slots carry generation 0, which never matches because the counter starts at 1.
StmtCache* StmtCache::of(sqlite3* db) {
  std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  for (const auto& r : t_remembered)
    if (r.db == db && r.generation == generation) return r.cache;
  StmtCache* found = nullptr;
  {
    std::lock_guard lock(g_registry_mutex);
    // Read again under the lock: a registration since the first read would otherwise pair the new
    // answer with an old number.
    generation = g_generation.load(std::memory_order_acquire);
    if (auto it = g_registry.find(db); it != g_registry.end()) found = it->second;
  }
  t_remembered[t_next_slot] = Remembered{db, found, generation};
  t_next_slot = (t_next_slot + 1) % kRemembered;
  return found;
}

sqlite3_stmt* StmtCache::take(std::string_view sql) {
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    auto entry = it->second;
    if (entry->in_use) return nullptr;
    entry->in_use = true;
    entries_.splice(entries_.begin(), entries_, entry);
    return entry->statement;
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                              nullptr);
  if (rc != SQLITE_OK) {
    // Built before the next SQLite call, because it reads the error text from the connection.
    SQLite::Exception e(db_, rc);
    sqlite3_finalize(statement);
    throw e;
  }
  // SQLite reports success with a null statement for blank or comment-only SQL.
  if (!statement) throw std::runtime_error("empty statement");
  entries_.push_front(Entry{std::string(sql), statement, true});
  by_sql_.emplace(entries_.front().sql, entries_.begin());
  by_statement_.emplace(statement, entries_.begin());
  // The new entry is already in use, so this cannot evict it.
  evict();
  return statement;
}

void StmtCache::give_back(sqlite3_stmt* statement) noexcept {
  auto it = by_statement_.find(statement);
  // Not a cached statement, so nothing else here will finalize it.
  if (it == by_statement_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  auto entry = it->second;
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  entry->in_use = false;
  if (entry->doomed) drop(entry);
  else evict();
}

void StmtCache::clear() noexcept {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->in_use) {
      // The SQL may already map to a newer entry when this one was doomed by an earlier clear; the
      // iterator comparison keeps that mapping.
      if (auto s = by_sql_.find(it->sql); s != by_sql_.end() && s->second == it) by_sql_.erase(s);
      it->doomed = true;
    } else {
      drop(it);
    }
    it = next;
  }
}

void StmtCache::evict() noexcept {
  // Oldest first; statements in use stay, so the cache may exceed its bound while they run.
  for (auto it = entries_.end(); entries_.size() > capacity_ && it != entries_.begin();) {
    --it;
    if (it->in_use) continue;
    auto victim = it;
    // Steps off the victim before it is erased. With capacity 2 and A, B, C from newest to oldest,
    // C in use, B is dropped and the loop ends at size 2.
    ++it;
    drop(victim);
  }
}

void StmtCache::drop(List::iterator it) noexcept {
  if (!it->doomed)
    if (auto s = by_sql_.find(it->sql); s != by_sql_.end() && s->second == it) by_sql_.erase(s);
  by_statement_.erase(it->statement);
  sqlite3_finalize(it->statement);
  entries_.erase(it);
}

}  // namespace drelva::db
