#include "db/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "db/query.h"
#include "db/search_functions.h"
#include "db/stmt_cache.h"

namespace drelva::db {

namespace {
std::atomic<std::uint64_t> g_next_scope{1};
thread_local RequestScope* t_scope = nullptr;
}  // namespace

Connection::Connection(std::unique_ptr<SQLite::Database> database)
    : db(std::move(database)), cache(std::make_unique<StmtCache>(db->getHandle())) {}

Connection::~Connection() { cache.reset(); }

RequestScope::RequestScope() : id_(g_next_scope.fetch_add(1, std::memory_order_relaxed)), previous_(t_scope) {
  t_scope = this;
}

RequestScope::~RequestScope() {
  for (const auto& pool : pools_) pool->end_scope(id_);
  t_scope = previous_;
}

std::uint64_t RequestScope::current() { return t_scope ? t_scope->id_ : 0; }

Conn::Conn(std::shared_ptr<const Pool> pool, std::unique_ptr<Connection> db, std::uint64_t scope)
    : pool_(std::move(pool)), db_(std::move(db)), scope_(scope) {}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)), db_(std::move(other.db_)), scope_(other.scope_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    db_ = std::move(other.db_);
    scope_ = other.scope_;
  }
  return *this;
}

Conn::~Conn() { release(); }

void Conn::release() noexcept {
  if (db_ && pool_) pool_->give_back(std::move(db_), scope_);
  db_.reset();
  pool_.reset();
}

Pool::Pool(Private, std::filesystem::path file, size_t max_connections)
    : path_(std::move(file)), max_(max_connections == 0 ? 1 : max_connections) {}

Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::connect() const {
  configure_sqlite();
  auto db = std::make_unique<SQLite::Database>(path_.string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  db->exec("PRAGMA foreign_keys = ON");
  db->exec("PRAGMA busy_timeout = 5000");
  // journal_mode answers with a row; run it as a query so the result is consumed.
  {
    SQLite::Statement wal(*db, "PRAGMA journal_mode = WAL");
    while (wal.executeStep()) {
    }
  }
  db->exec("PRAGMA synchronous = FULL");
  register_search_functions(db->getHandle());
  return std::make_unique<Connection>(std::move(db));
}

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& file, size_t max_connections) {
  auto pool = std::make_shared<Pool>(Private{}, file, max_connections);
  try {
    auto first = pool->connect();
    // Touch the file so a path that is not a database fails now, not at the first query.
    first->db->exec("SELECT count(*) FROM sqlite_master");
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(first));
    pool->open_count_ = 1;
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
  return pool;
}

Result<Conn> Pool::get() const {
  const std::uint64_t scope = RequestScope::current();
  std::unique_lock lock(mutex_);
  if (scope != 0) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->scope != scope) continue;
      auto conn = std::move(it->conn);
      kept_.erase(it);
      return Conn(shared_from_this(), std::move(conn), scope);
    }
  }
  auto ready = [&] { return !idle_.empty() || open_count_ < max_ || !kept_.empty(); };
  if (!cv_.wait_for(lock, kAcquireTimeout, ready))
    return fail(AppError::database("pool timed out while waiting for an open connection"));
  if (scope != 0 && std::find(scopes_.begin(), scopes_.end(), scope) == scopes_.end()) {
    scopes_.push_back(scope);
    t_scope->pools_.push_back(shared_from_this());  // only this thread touches its scope
  }
  std::unique_ptr<Connection> conn;
  if (!idle_.empty()) {
    conn = std::move(idle_.back());
    idle_.pop_back();
  } else if (open_count_ >= max_) {
    // Every connection is lent out or kept for another request between its queries: take a kept one.
    conn = std::move(kept_.back().conn);
    kept_.pop_back();
  }
  if (conn) return Conn(shared_from_this(), std::move(conn), scope);
  ++open_count_;
  lock.unlock();
  try {
    return Conn(shared_from_this(), connect(), scope);
  } catch (const std::exception& e) {
    lock.lock();
    --open_count_;
    cv_.notify_one();
    return fail(error_from(e));
  }
}

void Pool::give_back(std::unique_ptr<Connection> db, std::uint64_t scope) const noexcept {
  // A connection left inside a transaction must not leak it to the next borrower.
  sqlite3* handle = db ? db->db->getHandle() : nullptr;
  if (handle && sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  std::lock_guard lock(mutex_);
  if (handle && sqlite3_get_autocommit(handle) != 0) {
    if (scope != 0 && std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end())
      kept_.push_back(Kept{scope, std::move(db)});
    else
      idle_.push_back(std::move(db));
  } else {
    --open_count_;  // unusable: close it and let a fresh one be opened
  }
  cv_.notify_one();
}

void Pool::end_scope(std::uint64_t scope) const noexcept {
  std::lock_guard lock(mutex_);
  std::erase(scopes_, scope);
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->scope == scope) {
      idle_.push_back(std::move(it->conn));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  cv_.notify_all();
}

Result<Tx> Tx::begin(Conn& conn, bool immediate) { return begin(conn.db(), immediate); }

Result<Tx> Tx::begin(SQLite::Database& db, bool immediate) {
  try {
    db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
  return Tx(db);
}

Status Tx::commit() {
  if (done_) return fail(AppError::database("transaction already finished"));
  try {
    db_->exec("COMMIT");
    done_ = true;
  } catch (const std::exception& e) {
    // COMMIT can fail with SQLITE_BUSY and leave the transaction open; the destructor rolls back.
    return fail(error_from(e));
  }
  return {};
}

Tx::~Tx() {
  if (!done_ && sqlite3_get_autocommit(db_->getHandle()) == 0) {
    sqlite3_exec(db_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace drelva::db
