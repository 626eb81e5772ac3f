#pragma once
// Prepared statements kept per pooled connection and reused, keyed by their SQL text.
//
// Preparing is most of the cost of a small query here (the access view alone expands to five
// branches), so every connection the pool opens carries one cache, and db::Stmt takes its
// statement from it. A statement comes out reset with no bindings and goes back reset with its
// bindings cleared, so it holds no read lock and no bound blob between uses. The cache is
// bounded (least recently used goes first). A statement still in use is never handed out
// twice: a nested use of the same SQL on the same connection prepares a private statement.
//
// Connections made outside the pool (tests, tools) have no cache and prepare every time.
// A schema change needs nothing for correctness (SQLite re-prepares a statement whose schema
// changed), but the migration runner drops its connection's cache to free the old plans.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace drelva::db {

class StmtCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  // Registers itself as the cache of `db` (one per connection).
  explicit StmtCache(sqlite3* db, size_t capacity = kDefaultCapacity);
  // Finalizes every statement and unregisters; run before the connection closes.
  ~StmtCache();
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // The cache of a connection, or nullptr when it has none.
  static StmtCache* of(sqlite3* db);

  // A ready statement for `sql`, prepared on first use (throws SQLite::Exception when the SQL
  // does not prepare); nullptr when the cached one is in use right now.
  sqlite3_stmt* take(std::string_view sql);
  // Hands back a statement from take(): reset, bindings cleared.
  void give_back(sqlite3_stmt* statement) noexcept;
  // Finalizes every statement not in use; those in use are finalized when given back.
  void clear() noexcept;

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
    bool doomed = false;  // cleared while in use: finalized when given back
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using List = std::list<Entry>;

  void evict() noexcept;
  void drop(List::iterator it) noexcept;

  sqlite3* db_;
  size_t capacity_;
  List entries_;  // most recently used first
  std::unordered_map<std::string, List::iterator, Hash, std::equal_to<>> by_sql_;
  std::unordered_map<sqlite3_stmt*, List::iterator> by_statement_;
};

// SQLite's global settings, applied once before the first connection opens: memory statistics
// off (they take a global mutex on every allocation, the largest lock wait under load).
void configure_sqlite() noexcept;

}  // namespace drelva::db
