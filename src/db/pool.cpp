#include "db/pool.h"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include "db/query.h"

namespace drelva::db {

Conn::Conn(std::shared_ptr<const Pool> pool, std::unique_ptr<SQLite::Database> db)
    : pool_(std::move(pool)), db_(std::move(db)) {}

Conn::Conn(Conn&& other) noexcept : pool_(std::move(other.pool_)), db_(std::move(other.db_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    db_ = std::move(other.db_);
  }
  return *this;
}

Conn::~Conn() { release(); }

void Conn::release() noexcept {
  if (db_ && pool_) pool_->give_back(std::move(db_));
  db_.reset();
  pool_.reset();
}

Pool::Pool(Private, std::filesystem::path file, size_t max_connections)
    : path_(std::move(file)), max_(max_connections == 0 ? 1 : max_connections) {}

Pool::~Pool() = default;

std::unique_ptr<SQLite::Database> Pool::connect() const {
  auto db = std::make_unique<SQLite::Database>(path_.string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  db->exec("PRAGMA foreign_keys = ON");
  db->exec("PRAGMA busy_timeout = 5000");
  // journal_mode answers with a row; run it as a query so the result is consumed.
  SQLite::Statement wal(*db, "PRAGMA journal_mode = WAL");
  while (wal.executeStep()) {
  }
  db->exec("PRAGMA synchronous = FULL");
  return db;
}

std::expected<std::shared_ptr<Pool>, std::string> Pool::open(const std::filesystem::path& file,
                                                             size_t max_connections) {
  auto pool = std::make_shared<Pool>(Private{}, file, max_connections);
  try {
    auto first = pool->connect();
    // Touch the file so a path that is not a database fails now, not at the first query.
    first->exec("SELECT count(*) FROM sqlite_master");
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(first));
    pool->open_count_ = 1;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return pool;
}

Result<Conn> Pool::get() const {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !idle_.empty() || open_count_ < max_; };
  if (!cv_.wait_for(lock, kAcquireTimeout, ready))
    return fail(AppError::database("pool timed out while waiting for an open connection"));
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Conn(shared_from_this(), std::move(db));
  }
  ++open_count_;
  lock.unlock();
  try {
    return Conn(shared_from_this(), connect());
  } catch (const std::exception& e) {
    lock.lock();
    --open_count_;
    cv_.notify_one();
    return fail(error_from(e));
  }
}

void Pool::give_back(std::unique_ptr<SQLite::Database> db) const noexcept {
  // A connection left inside a transaction must not leak it to the next borrower.
  if (db && sqlite3_get_autocommit(db->getHandle()) == 0) {
    sqlite3_exec(db->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::lock_guard lock(mutex_);
  if (db && sqlite3_get_autocommit(db->getHandle()) != 0) {
    idle_.push_back(std::move(db));
  } else {
    --open_count_;  // unusable: close it and let a fresh one be opened
  }
  cv_.notify_one();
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
