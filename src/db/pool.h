#pragma once
// A small pool of SQLite connections to one database file.
//
//   auto pool = db::Pool::open(path);            // Result<shared_ptr<Pool>>
//   auto conn = (*pool)->get();                  // Result<Conn>; waits for a free connection
//   auto tx = db::Tx::begin(*conn);              // BEGIN IMMEDIATE; rolls back unless committed
//   db::exec(tx->db(), "UPDATE ...", a, b);
//   tx->commit();
//
// Every connection runs with foreign keys on, WAL journal and synchronous=FULL, so acknowledged
// writes survive a crash, and keeps its prepared statements (db/stmt_cache.h). Writers of this
// process take their turn at the file's write gate (db/write_gate.h) before they ask for the write
// lock, so one of ours never fails because another of ours is long; a lock another program holds
// is waited for kBusyTimeout at most, then the write fails as AppError::busy (503).
//
// Within a RequestScope (one per HTTP request, see http::Ctx) the connections a thread borrows
// go back to a slot kept for the request, and its next borrow takes the same one again: the
// authentication step and the handler's queries share one connection instead of queueing at
// the pool for each query. A kept connection that is not lent out is still the pool's: a
// borrower that finds no other takes it, so a request that waits on something else (an outside
// call) holds nothing back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/error.h"
#include "db/write_gate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace drelva::db {

class Pool;
class StmtCache;
struct LockWait;

// A connection as the pool keeps it: the database and its statement cache, closed in that order
// reversed (statements first).
struct Connection {
  explicit Connection(std::unique_ptr<SQLite::Database> database);
  ~Connection();
  std::unique_ptr<LockWait> lock_wait;  // its busy handler's state (pool.cpp); outlives `db`
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<StmtCache> cache;
  std::int64_t data_version = -1;  // as Pool::write_generation last read it; -1 before
};

// The current thread's request, while it lives (see the header comment). Nests.
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The id of the thread's innermost scope, 0 outside any.
  static std::uint64_t current();

 private:
  friend class Pool;
  std::uint64_t id_;
  RequestScope* previous_;
  std::vector<std::shared_ptr<const Pool>> pools_;  // pools keeping a slot for this scope
};

// A borrowed connection; goes back to its pool when destroyed. Movable, not copyable.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  SQLite::Database& db() { return *db_->db; }

 private:
  friend class Pool;
  Conn(std::shared_ptr<const Pool> pool, std::unique_ptr<Connection> db, std::uint64_t scope);
  void release() noexcept;

  std::shared_ptr<const Pool> pool_;
  std::unique_ptr<Connection> db_;
  std::uint64_t scope_ = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::chrono::seconds kAcquireTimeout{30};
  // How long a write waits for a write lock that no writer of this process holds.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (creating the file when missing) and checks one connection right away, so a file that
  // cannot be opened fails here, with AppError::database and the database's own text.
  static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& file, size_t max_connections = 5);

  // Waits for a free connection (opening a new one while fewer than the maximum exist); fails
  // with AppError::database after kAcquireTimeout or when a new connection cannot be opened.
  // A connection whose borrower waits its turn at the write gate does not count toward the
  // maximum, so reads go on beside a queue of writers; and a thread inside the gate never waits
  // (it gets one over the maximum). Connections over the maximum close when they come back.
  Result<Conn> get() const;

  // Waits for this thread's turn at the file's write gate, shared with every other pool of this
  // process on the file (see db/write_gate.h); hold_write_gate below is the way to call it.
  GateHold take_turn() const;

  const std::filesystem::path& path() const { return path_; }
  size_t max_connections() const { return max_; }

  // A number that has grown whenever a write committed to the file since `conn` (one of this
  // pool's) last asked: a commit through any of the pool's connections, or by another process or
  // pool, which `PRAGMA data_version` on `conn` reveals. A cache built after reading it is valid
  // while it stays the same. Throws SQLite::Exception.
  std::uint64_t write_generation(Conn& conn) const;

  // The write generation at which the name index last agreed with its rows (db/derived.h); 0
  // before any check.
  std::atomic<std::uint64_t>& name_index_checked() const { return name_index_checked_; }

  // Work that may wait for a later moment, run by the pool's own thread on a connection opened for
  // it (none of those it lends), one job after another, each no sooner than `after` from now (jobs
  // due earlier pass one that waits). A job whose `key` is already waiting is not queued twice.
  // Closing the pool stops the running job (its token is requested and its statement
  // interrupted), drops those waiting and waits for the thread: no job outlives its pool. What a
  // job throws is caught and logged.
  using BackgroundJob = std::function<void(std::stop_token, SQLite::Database&)>;
  void run_in_background(std::string key, BackgroundJob job,
                         std::chrono::steady_clock::duration after = std::chrono::steady_clock::duration::zero()) const;

  // The pool whose connection `db` is, or nullptr for one opened outside a pool. Valid while the
  // connection is in use.
  static const Pool* of(SQLite::Database& db);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

 private:
  struct Private {};

 public:
  Pool(Private, std::filesystem::path file, size_t max_connections);

 private:
  friend class Conn;
  friend class RequestScope;
  struct Kept {
    std::uint64_t scope;
    std::unique_ptr<Connection> conn;
  };
  std::unique_ptr<Connection> connect() const;  // throws SQLite::Exception
  void give_back(std::unique_ptr<Connection> db, std::uint64_t scope) const noexcept;
  void end_scope(std::uint64_t scope) const noexcept;
  void work(std::stop_token stop) const;

  std::filesystem::path path_;
  size_t max_;
  std::shared_ptr<WriteGate> gate_;
  // Bumped by the hooks of every connection (see connect()); outlives them.
  mutable std::atomic<std::uint64_t> writes_{0};
  mutable std::atomic<std::uint64_t> name_index_checked_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::unique_ptr<Connection>> idle_;
  mutable std::vector<Kept> kept_;             // idle, kept for a live request scope
  mutable std::vector<std::uint64_t> scopes_;  // live scopes that borrowed here
  mutable size_t open_count_ = 0;
  mutable size_t parked_ = 0;  // lent connections whose borrower waits at the write gate
  mutable std::mutex jobs_mutex_;
  mutable std::condition_variable_any jobs_cv_;
  struct Waiting {
    std::string key;
    BackgroundJob job;
    std::chrono::steady_clock::time_point due;
  };
  mutable std::deque<Waiting> jobs_;
  mutable std::uint64_t jobs_queued_ = 0;  // counts run_in_background's additions, for the wait
  mutable std::jthread worker_;  // started by the first job; ~Pool stops and joins it first
};

// The transaction open on `handle`, when a Tx on this thread began it: the rows the connection
// had changed by then (sqlite3_total_changes64), and the writes db::Stmt ran in it, their values
// bound in, with the rows they changed (their triggers' too). A failure of derived data ends the
// transaction; with these it is run again without that data (db/derived.h) when they are all of
// what it wrote.
struct TxStart {
  std::int64_t total_changes;
  std::vector<std::string> writes;
  std::int64_t written = 0;
  size_t kept_bytes = 0;   // the text of `writes`
  bool replayable = true;  // false once a write could not be kept (rows returned, too much text)

  // Whether `writes` are everything the transaction changed, when the connection has changed
  // `total_now` rows in all.
  bool complete(std::int64_t total_now) const { return replayable && total_now - total_changes == written; }
};
TxStart* tx_start(sqlite3* handle);
// Keeps the write `st`, whose first step answered `rc`, in the Tx open on `handle`, if any;
// `total_before` is the connection's changed rows before it. Only a write that ran to its end
// (SQLITE_DONE) can be kept; any other `rc` makes the transaction one that cannot be run again.
// True when this write made it so.
bool note_tx_write(sqlite3* handle, sqlite3_stmt* st, int rc, std::int64_t total_before);

// A transaction on a borrowed connection. Rolls back on destruction unless committed.
class Tx {
 public:
  // BEGIN IMMEDIATE takes the write lock at once (use it where a write follows a read), after
  // the file's write gate on a pooled connection, held until the transaction ends; BEGIN defers
  // it. A lock another program holds past Pool::kBusyTimeout fails as AppError::busy; one this
  // thread's own transaction on another connection holds fails at once, as a fault.
  static Result<Tx> begin(Conn& conn, bool immediate = true);
  static Result<Tx> begin(SQLite::Database& db, bool immediate = true);

  Status commit();
  SQLite::Database& db() { return *db_; }

  Tx(Tx&& other) noexcept : db_(other.db_), done_(other.done_), gate_(std::move(other.gate_)) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

 private:
  Tx(SQLite::Database& db, GateHold gate) : db_(&db), gate_(std::move(gate)) {}
  SQLite::Database* db_;
  bool done_ = false;
  GateHold gate_;  // released after the COMMIT or ROLLBACK
};

// Holds the write gate of the pool `db` belongs to (none for a connection opened outside a pool)
// for a write about to take the file's write lock; see GateHold::entry for when it is not entered.
GateHold hold_write_gate(SQLite::Database& db);
// The write lock is had (or the write failed): the gate hears it, and the time this thread spent
// queued counts toward no later wait.
void settle_write_lock(GateHold& gate) noexcept;

// What a write that waited for the write lock another connection of its own thread holds answers
// (AppError::database: the lock can never come, so the wait ends at once).
inline constexpr const char* kOwnLockMessage = "a write waited for the database lock its own request holds";
// Whether the last lock wait of this thread ended for that reason; asking forgets it.
bool refused_for_own_lock();

}  // namespace drelva::db
