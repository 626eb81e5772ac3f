#include "db/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "base/log.h"
#include "db/query.h"
#include "db/search_functions.h"
#include "db/stmt_cache.h"

namespace drelva::db {

namespace {
std::atomic<std::uint64_t> g_next_scope{1};
thread_local RequestScope* t_scope = nullptr;

// Connection -> its pool, for Pool::of. Asked only on rare paths, so a plain locked map.
std::mutex g_owners_mutex;
std::unordered_map<sqlite3*, const Pool*> g_owners;

// The background thread's wait for a write lock no writer of ours holds: up to a minute (another
// program's long write may hold it), and no longer once the pool closes, which an interrupt does
// not cut short.
constexpr std::chrono::seconds kBackgroundBusyTimeout{60};

// The most text of writes a transaction keeps to run them again (TxStart).
constexpr size_t kKeptWriteBytes = 4 << 20;

// The transactions Tx began on this thread and has not ended, for tx_start.
thread_local std::vector<std::pair<sqlite3*, TxStart>> t_open_tx;

// The pool's own background thread: its connection is none of those the pool lends.
thread_local bool t_background = false;
// The last lock wait of this thread ended because its own transaction holds the lock.
thread_local bool t_own_lock = false;
// What the thread's last turn at the gate spent of its lock wait's limit, queued behind a writer
// that waited for another program: its own wait for the lock counts on from there.
thread_local std::chrono::steady_clock::duration t_spent{};

// Whether a transaction of this thread on a connection other than `handle`, to the same file,
// holds the write lock: a write on `handle` then waits for itself.
bool writes_elsewhere_on_this_thread(sqlite3* handle) {
  const char* file = sqlite3_db_filename(handle, "main");
  for (const auto& open : t_open_tx) {
    if (open.first == handle || sqlite3_txn_state(open.first, "main") != SQLITE_TXN_WRITE) continue;
    const char* other = sqlite3_db_filename(open.first, "main");
    if (file && other && std::strcmp(file, other) == 0) return true;
  }
  return false;
}

void forget_tx(sqlite3* handle) {
  std::erase_if(t_open_tx, [&](const auto& open) { return open.first == handle; });
}

// How many virtual machine steps a background statement runs between looks at its stop token.
constexpr int kStopCheckSteps = 1000;
int stopped(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

void set_owner(sqlite3* db, const Pool* pool) {
  std::lock_guard lock(g_owners_mutex);
  if (pool) g_owners[db] = pool;
  else g_owners.erase(db);
}

// SQLite's own automatic checkpoint size, which installing a WAL hook replaces.
constexpr int kAutoCheckpointFrames = 1000;

int on_commit(void* writes) {
  static_cast<std::atomic<std::uint64_t>*>(writes)->fetch_add(1, std::memory_order_acq_rel);
  return 0;  // let the commit go on
}

// Runs once the commit is visible to other connections: a reader that saw the commit hook's
// bump may still have started its snapshot before the commit, so the counter moves again here.
int on_wal_commit(void* writes, sqlite3* db, const char* name, int frames) {
  static_cast<std::atomic<std::uint64_t>*>(writes)->fetch_add(1, std::memory_order_acq_rel);
  if (frames >= kAutoCheckpointFrames) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}
}  // namespace

// How a pooled connection waits for the file's write lock (its busy handler). A writer inside the
// file's gate waits for a lock no writer of ours holds (another program's) for `limit`, then
// fails with SQLITE_BUSY; the writers queued at the gate count that wait too (WriteGate). One
// whose own transaction on another connection holds the lock fails at once. A write that took
// no turn and finds the gate taken waits for that writer's end, then counts `limit` afresh.
struct LockWait {
  WriteGate* gate = nullptr;
  sqlite3* handle = nullptr;
  std::chrono::milliseconds limit = Pool::kBusyTimeout;
  const std::stop_token* stop = nullptr;  // ends the wait (the pool's background thread)
  std::chrono::steady_clock::time_point since;
};

namespace {
int wait_for_lock(void* state, int tries) {
  auto& wait = *static_cast<LockWait*>(state);
  if (tries == 0) {
    wait.since = std::chrono::steady_clock::now() - std::exchange(t_spent, {});
    t_own_lock = false;
  }
  if (wait.stop && wait.stop->stop_requested()) return 0;
  if (wait.gate->held_by_this_thread()) {
    if (writes_elsewhere_on_this_thread(wait.handle)) {
      t_own_lock = true;
      return 0;
    }
    wait.gate->set_blocked(true);
  } else {
    switch (wait.gate->wait_while_held_elsewhere()) {
      case WriteGate::Wait::Stopped: return 0;
      case WriteGate::Wait::Waited: wait.since = std::chrono::steady_clock::now(); return 1;
      case WriteGate::Wait::None: break;
    }
  }
  const auto waited = std::chrono::steady_clock::now() - wait.since;
  if (waited >= wait.limit) return 0;
  // Short steps first (most locks are held for a few milliseconds), then at most 50 ms.
  const auto step = std::chrono::milliseconds(std::min(1 << std::min(tries, 6), 50));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, wait.limit - waited));
  return 1;
}
}  // namespace

Connection::Connection(std::unique_ptr<SQLite::Database> database)
    : db(std::move(database)), cache(std::make_unique<StmtCache>(db->getHandle())) {}

Connection::~Connection() {
  cache.reset();
  if (db) set_owner(db->getHandle(), nullptr);
}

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
    : path_(std::move(file)), max_(max_connections == 0 ? 1 : max_connections), gate_(WriteGate::for_file(path_)) {}

Pool::~Pool() {
  // Before any member goes: the running job still uses the pool's path and write counter.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

const Pool* Pool::of(SQLite::Database& db) {
  std::lock_guard lock(g_owners_mutex);
  auto it = g_owners.find(db.getHandle());
  return it == g_owners.end() ? nullptr : it->second;
}

void Pool::run_in_background(std::string key, BackgroundJob job, std::chrono::steady_clock::duration after) const {
  std::lock_guard lock(jobs_mutex_);
  for (const auto& waiting : jobs_)
    if (waiting.key == key) return;
  jobs_.push_back(Waiting{std::move(key), std::move(job), std::chrono::steady_clock::now() + after});
  ++jobs_queued_;
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  jobs_cv_.notify_one();
}

void Pool::work(std::stop_token stop) const {
  t_background = true;
  std::unique_ptr<Connection> conn;
  while (true) {
    Waiting job;
    {
      std::unique_lock lock(jobs_mutex_);
      // The first job due, in the order they came; else a wait for the earliest or a new one. A
      // stop drops the jobs waiting too.
      while (true) {
        if (stop.stop_requested()) return;
        const auto now = std::chrono::steady_clock::now();
        auto due = std::find_if(jobs_.begin(), jobs_.end(), [&](const Waiting& w) { return w.due <= now; });
        if (due != jobs_.end()) {
          job = std::move(*due);
          jobs_.erase(due);
          break;
        }
        const std::uint64_t queued = jobs_queued_;
        auto added = [&] { return jobs_queued_ != queued; };
        if (jobs_.empty()) {
          jobs_cv_.wait(lock, stop, added);
        } else {
          auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                       [](const Waiting& a, const Waiting& b) { return a.due < b.due; })->due;
          jobs_cv_.wait_until(lock, stop, next, added);
        }
      }
    }
    try {
      if (!conn) conn = connect();
      sqlite3* handle = conn->db->getHandle();
      // A stop ends the statement running (SQLITE_INTERRUPT), the wait for the lock or the turn
      // at the gate. A handler, not sqlite3_interrupt: that is lost when it comes just before a
      // statement starts.
      WriteGate::StopScope gate_stop(stop);
      conn->lock_wait->stop = &stop;
      conn->lock_wait->limit = kBackgroundBusyTimeout;
      sqlite3_progress_handler(handle, kStopCheckSteps, stopped, &stop);
      job.job(stop, *conn->db);
      sqlite3_progress_handler(handle, 0, nullptr, nullptr);
      conn->lock_wait->stop = nullptr;
      conn->lock_wait->limit = kBusyTimeout;
      if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (const std::exception& e) {
      conn.reset();  // in whatever state the job left it
      if (!stop.stop_requested()) log::error(log::kDb, "{} on {} failed: {}", job.key, path_.string(), e.what());
    } catch (...) {
      conn.reset();
      if (!stop.stop_requested()) log::error(log::kDb, "{} on {} failed", job.key, path_.string());
    }
  }
}

std::unique_ptr<Connection> Pool::connect() const {
  configure_sqlite();
  std::error_code ec;
  const bool empty_file = !std::filesystem::exists(path_, ec) || std::filesystem::file_size(path_, ec) == 0;
  auto db = std::make_unique<SQLite::Database>(path_.string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
  db->exec("PRAGMA foreign_keys = ON");
  auto lock_wait = std::make_unique<LockWait>();
  lock_wait->gate = gate_.get();
  lock_wait->handle = db->getHandle();
  sqlite3_busy_handler(db->getHandle(), wait_for_lock, lock_wait.get());
  // Turning an empty file to WAL writes only its header, through a rollback journal: nothing to
  // lose in a crash, so it need not wait for the disk (four syncs of a new workspace's open).
  if (empty_file) db->exec("PRAGMA synchronous = OFF");
  // journal_mode answers with a row; run it as a query so the result is consumed.
  {
    SQLite::Statement wal(*db, "PRAGMA journal_mode = WAL");
    while (wal.executeStep()) {
    }
  }
  db->exec("PRAGMA synchronous = FULL");
  register_search_functions(db->getHandle());
  sqlite3_commit_hook(db->getHandle(), on_commit, &writes_);
  sqlite3_wal_hook(db->getHandle(), on_wal_commit, &writes_);
  auto conn = std::make_unique<Connection>(std::move(db));
  conn->lock_wait = std::move(lock_wait);
  set_owner(conn->db->getHandle(), this);
  return conn;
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

std::uint64_t Pool::write_generation(Conn& conn) const {
  Stmt version(conn.db(), "PRAGMA data_version");
  version.step();
  const std::int64_t now = sqlite3_column_int64(version.raw(), 0);
  // A change seen here may be one of this pool's own commits, already counted: counting it again
  // only drops a cache once more.
  if (now != conn.db_->data_version) {
    conn.db_->data_version = now;
    writes_.fetch_add(1, std::memory_order_acq_rel);
  }
  return writes_.load(std::memory_order_acquire);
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
  const bool inside_gate = gate_->held_by_this_thread();
  auto ready = [&] { return inside_gate || !idle_.empty() || open_count_ < max_ + parked_ || !kept_.empty(); };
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
  } else if (open_count_ >= max_ + parked_ && !kept_.empty()) {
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
  if (handle && sqlite3_get_autocommit(handle) != 0 && open_count_ <= max_ + parked_) {
    if (scope != 0 && std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end())
      kept_.push_back(Kept{scope, std::move(db)});
    else
      idle_.push_back(std::move(db));
  } else {
    --open_count_;  // unusable, or one over the maximum: close it (a fresh one is opened on need)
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

TxStart* tx_start(sqlite3* handle) {
  for (auto& open : t_open_tx)
    if (open.first == handle) return &open.second;
  return nullptr;
}

bool note_tx_write(sqlite3* handle, sqlite3_stmt* st, int rc, std::int64_t total_before) {
  TxStart* open = tx_start(handle);
  if (!open || !open->replayable) return false;
  char* sql = rc == SQLITE_DONE ? sqlite3_expanded_sql(st) : nullptr;
  const size_t length = sql ? std::strlen(sql) : 0;
  if (!sql || open->kept_bytes + length > kKeptWriteBytes) {
    // A large transaction (an import) is not kept twice in memory: it cannot be run again.
    sqlite3_free(sql);
    open->replayable = false;
    open->writes = {};
    return true;
  }
  open->writes.emplace_back(sql, length);
  open->kept_bytes += length;
  sqlite3_free(sql);
  open->written += sqlite3_total_changes64(handle) - total_before;
  return false;
}

void settle_write_lock(GateHold& gate) noexcept {
  gate.lock_settled();
  t_spent = {};
}

GateHold Pool::take_turn() const {
  t_own_lock = false;
  t_spent = {};
  if (gate_->try_enter()) return GateHold(gate_.get(), WriteGate::Entry::Entered);
  // While the borrower waits, its connection is set aside: a reader may open one in its place.
  const bool lent = !t_background;
  if (lent) {
    std::lock_guard lock(mutex_);
    ++parked_;
    cv_.notify_all();
  }
  const auto entry = gate_->enter(t_background ? kBackgroundBusyTimeout : kBusyTimeout, &t_spent);
  if (lent) {
    std::lock_guard lock(mutex_);
    --parked_;
  }
  return GateHold(gate_.get(), entry);
}

GateHold hold_write_gate(SQLite::Database& db) {
  const Pool* pool = Pool::of(db);
  return pool ? pool->take_turn() : GateHold();
}

bool refused_for_own_lock() { return std::exchange(t_own_lock, false); }

Result<Tx> Tx::begin(SQLite::Database& db, bool immediate) {
  GateHold gate;
  if (immediate) {
    gate = hold_write_gate(db);
    if (gate.entry() == WriteGate::Entry::Stopped) return fail(AppError::database("stopped while waiting to write"));
    if (gate.entry() == WriteGate::Entry::Busy) return fail(AppError::busy(kBusyMessage));
  }
  try {
    db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
  settle_write_lock(gate);
  sqlite3* handle = db.getHandle();
  forget_tx(handle);
  t_open_tx.emplace_back(handle, TxStart{sqlite3_total_changes64(handle), {}, 0, 0, true});
  return Tx(db, std::move(gate));
}

Status Tx::commit() {
  if (done_) return fail(AppError::database("transaction already finished"));
  try {
    db_->exec("COMMIT");
    done_ = true;
    forget_tx(db_->getHandle());
    gate_.release();
  } catch (const std::exception& e) {
    // COMMIT can fail with SQLITE_BUSY and leave the transaction open; the destructor rolls back.
    return fail(error_from(e));
  }
  return {};
}

Tx::~Tx() {
  if (done_) return;
  sqlite3* handle = db_->getHandle();
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  forget_tx(handle);
}

}  // namespace drelva::db
