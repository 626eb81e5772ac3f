#pragma once
// A small pool of SQLite connections to one database file.
//
//   auto pool = db::Pool::open(path);            // std::expected<shared_ptr<Pool>, string>
//   auto conn = (*pool)->get();                  // Result<Conn>; waits for a free connection
//   auto tx = db::Tx::begin(*conn);              // BEGIN IMMEDIATE; rolls back unless committed
//   db::exec(tx->db(), "UPDATE ...", a, b);
//   tx->commit();
//
// Every connection runs with foreign keys on, WAL journal, busy_timeout 5000 ms and
// synchronous=FULL, so concurrent writers wait instead of failing and acknowledged writes
// survive a crash.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "error.h"

namespace drelva::db {

class Pool;

// A borrowed connection; goes back to its pool when destroyed. Movable, not copyable.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  SQLite::Database& db() { return *db_; }

 private:
  friend class Pool;
  Conn(std::shared_ptr<const Pool> pool, std::unique_ptr<SQLite::Database> db);
  void release() noexcept;

  std::shared_ptr<const Pool> pool_;
  std::unique_ptr<SQLite::Database> db_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::chrono::seconds kAcquireTimeout{30};

  // Opens (creating the file when missing) and checks one connection right away, so a file that
  // cannot be opened fails here. The error text is the database's own.
  static std::expected<std::shared_ptr<Pool>, std::string> open(const std::filesystem::path& file,
                                                                size_t max_connections = 5);

  // Waits for a free connection (opening a new one while fewer than the maximum exist); fails
  // with AppError::database after kAcquireTimeout or when a new connection cannot be opened.
  Result<Conn> get() const;

  const std::filesystem::path& path() const { return path_; }
  size_t max_connections() const { return max_; }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

 private:
  struct Private {};

 public:
  Pool(Private, std::filesystem::path file, size_t max_connections);

 private:
  friend class Conn;
  std::unique_ptr<SQLite::Database> connect() const;  // throws SQLite::Exception
  void give_back(std::unique_ptr<SQLite::Database> db) const noexcept;

  std::filesystem::path path_;
  size_t max_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::unique_ptr<SQLite::Database>> idle_;
  mutable size_t open_count_ = 0;
};

// A transaction on a borrowed connection. Rolls back on destruction unless committed.
class Tx {
 public:
  // BEGIN IMMEDIATE takes the write lock at once (use it where a write follows a read);
  // BEGIN defers it.
  static Result<Tx> begin(Conn& conn, bool immediate = true);
  static Result<Tx> begin(SQLite::Database& db, bool immediate = true);

  Status commit();
  SQLite::Database& db() { return *db_; }

  Tx(Tx&& other) noexcept : db_(other.db_), done_(other.done_) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

 private:
  explicit Tx(SQLite::Database& db) : db_(&db) {}
  SQLite::Database* db_;
  bool done_ = false;
};

}  // namespace drelva::db
