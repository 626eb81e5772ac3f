#include "db/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include <SQLiteCpp/Exception.h>

#include <fmt/format.h>

#include "db/derived.h"
#include "db/pool.h"
#include "db/stmt_cache.h"

namespace drelva::db {

AppError error_from(const std::exception& e) {
  // Running out of memory is no database error: it goes on to the worker that took the job,
  // which answers it (util/memory.h). Always called inside a catch block.
  if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
  if (is_out_of_memory(e)) throw std::bad_alloc();
  // A write lock no writer of ours held, still held after the wait: another program's.
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e); sqlite && (sqlite->getErrorCode() & 0xff) == SQLITE_BUSY)
    return refused_for_own_lock() ? AppError::database(kOwnLockMessage) : AppError::busy(kBusyMessage);
  return AppError::database(e.what());
}

bool is_out_of_memory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  return sqlite && (sqlite->getErrorCode() & 0xff) == SQLITE_NOMEM;
}

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

[[noreturn]] void mismatch(std::string_view name, const char* want, int got) {
  throw std::runtime_error(fmt::format("mismatched types; column \"{}\" holds {} where {} was expected", name,
                                       type_name(got), want));
}

}  // namespace

int Row::index(std::string_view name) const {
  if (names_) {
    for (size_t i = 0; i < names_->size(); ++i)
      if ((*names_)[i] == name) return static_cast<int>(i);
    throw std::runtime_error(fmt::format("no column found for name: {}", name));
  }
  sqlite3_stmt* h = st_;
  int n = sqlite3_column_count(h);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(h, i);
    if (c && name == c) return i;
  }
  throw std::runtime_error(fmt::format("no column found for name: {}", name));
}

bool Row::has_column(std::string_view name) const {
  if (names_) return std::find(names_->begin(), names_->end(), name) != names_->end();
  sqlite3_stmt* h = st_;
  int n = sqlite3_column_count(h);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(h, i);
    if (c && name == c) return true;
  }
  return false;
}

bool Row::is_null(std::string_view name) const {
  return sqlite3_column_type(st_, index(name)) == SQLITE_NULL;
}

std::optional<std::string> Row::opt_text(std::string_view name) const {
  sqlite3_stmt* h = st_;
  int i = index(name);
  int t = sqlite3_column_type(h, i);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_TEXT) mismatch(name, "TEXT", t);
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(h, i));
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(h, i)));
}

std::string Row::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v) mismatch(name, "TEXT", SQLITE_NULL);
  return std::move(*v);
}

std::optional<int64_t> Row::opt_i64(std::string_view name) const {
  sqlite3_stmt* h = st_;
  int i = index(name);
  int t = sqlite3_column_type(h, i);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_INTEGER) mismatch(name, "INTEGER", t);
  return sqlite3_column_int64(h, i);
}

int64_t Row::i64(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v) mismatch(name, "INTEGER", SQLITE_NULL);
  return *v;
}

bool Row::boolean(std::string_view name) const { return i64(name) != 0; }

std::optional<double> Row::opt_f64(std::string_view name) const {
  sqlite3_stmt* h = st_;
  int i = index(name);
  int t = sqlite3_column_type(h, i);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) mismatch(name, "REAL", t);
  return sqlite3_column_double(h, i);
}

double Row::f64(std::string_view name) const {
  auto v = opt_f64(name);
  if (!v) mismatch(name, "REAL", SQLITE_NULL);
  return *v;
}

std::optional<Blob> Row::opt_blob(std::string_view name) const {
  sqlite3_stmt* h = st_;
  int i = index(name);
  int t = sqlite3_column_type(h, i);
  if (t == SQLITE_NULL) return std::nullopt;
  if (t != SQLITE_BLOB) mismatch(name, "BLOB", t);
  auto p = static_cast<const unsigned char*>(sqlite3_column_blob(h, i));
  int n = sqlite3_column_bytes(h, i);
  return p ? Blob(p, p + n) : Blob();
}

Blob Row::blob(std::string_view name) const {
  auto v = opt_blob(name);
  if (!v) mismatch(name, "BLOB", SQLITE_NULL);
  return std::move(*v);
}

Stmt::Stmt(SQLite::Database& db, std::string_view sql) : db_(&db) {
  try {
    prepare(sql);
  } catch (const SQLite::Exception& e) {
    // A trigger of the name index whose table another program dropped fails every write.
    if (!drop_index_missing_its_table(db, sql, e.getErrorCode(), e.what())) throw;
    prepare(sql);
  }
}

void Stmt::prepare(std::string_view sql) {
  if (auto* cache = StmtCache::of(db_->getHandle())) {
    if ((st_ = cache->take(sql))) {
      cache_ = cache;
      return;
    }
  }
  int rc = sqlite3_prepare_v2(db_->getHandle(), sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) {
    SQLite::Exception e(db_->getHandle(), rc);
    sqlite3_finalize(st_);
    st_ = nullptr;
    throw e;
  }
  if (!st_) throw std::runtime_error("empty statement");
}

Stmt::~Stmt() {
  if (cache_) cache_->give_back(st_);
  else sqlite3_finalize(st_);
}

int Stmt::param_index(int n) const {
  sqlite3_stmt* h = st_;
  for (const char* prefix : {"$", "?", ":", "@"}) {
    std::string name = fmt::format("{}{}", prefix, n);
    if (int i = sqlite3_bind_parameter_index(h, name.c_str()); i > 0) return i;
  }
  // Plain "?" parameters are anonymous and numbered in order.
  if (n >= 1 && n <= sqlite3_bind_parameter_count(h) && sqlite3_bind_parameter_name(h, n) == nullptr) return n;
  throw std::runtime_error(fmt::format("statement has no parameter ${}", n));
}

namespace {
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
}
}  // namespace

void Stmt::bind(int n, std::string_view v) {
  check(db_->getHandle(), sqlite3_bind_text64(st_, param_index(n), v.data(), v.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Stmt::bind(int n, const char* v) {
  if (!v) return bind(n, std::nullopt);
  bind(n, std::string_view(v));
}

void Stmt::bind(int n, int64_t v) {
  check(db_->getHandle(), sqlite3_bind_int64(st_, param_index(n), v));
}

void Stmt::bind(int n, double v) {
  real_bound_ = true;
  check(db_->getHandle(), sqlite3_bind_double(st_, param_index(n), v));
}

void Stmt::bind(int n, std::nullopt_t) {
  check(db_->getHandle(), sqlite3_bind_null(st_, param_index(n)));
}

void Stmt::bind(int n, const Blob& v) {
  sqlite3_stmt* h = st_;
  int i = param_index(n);
  // An empty vector may have no data pointer, which SQLite would bind as NULL.
  if (v.empty()) check(db_->getHandle(), sqlite3_bind_zeroblob(h, i, 0));
  else check(db_->getHandle(), sqlite3_bind_blob64(h, i, v.data(), v.size(), SQLITE_TRANSIENT));
}

Row Stmt::row() {
  if (names_.empty()) {
    int n = sqlite3_column_count(st_);
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(st_, i);
      names_.emplace_back(c ? c : "");
    }
  }
  return Row(st_, &names_);
}

bool Stmt::step() {
  sqlite3* handle = db_->getHandle();
  const bool first = sqlite3_stmt_busy(st_) == 0;
  // The rows changed so far when a transaction is open: whether it wrote anything before this.
  std::optional<std::int64_t> changes;
  if (first && sqlite3_get_autocommit(handle) == 0) changes = sqlite3_total_changes64(handle);
  // A write outside a transaction takes its turn at the file's gate as a transaction does: its
  // lock is held while the statement runs (a repair of the name index included).
  GateHold gate;
  if (first && !changes && sqlite3_stmt_readonly(st_) == 0) {
    gate = hold_write_gate(*db_);
    if (gate.entry() == WriteGate::Entry::Stopped)
      throw SQLite::Exception("stopped while waiting to write", SQLITE_INTERRUPT);
    if (gate.entry() == WriteGate::Entry::Busy) throw SQLite::Exception(kBusyMessage, SQLITE_BUSY);
  }
  int rc = sqlite3_step(st_);
  // The same as at the prepare, for a statement prepared before the table went.
  if (first && (rc & 0xff) == SQLITE_ERROR &&
      drop_index_missing_its_table(*db_, sqlite3_sql(st_), rc, sqlite3_errmsg(handle))) {
    sqlite3_reset(st_);
    rc = sqlite3_step(st_);
  }
  settle_write_lock(gate);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    const bool unkept = changes && sqlite3_stmt_readonly(st_) == 0 &&
                        note_tx_write(handle, st_, real_bound_ ? SQLITE_ERROR : rc, *changes);
    if (unkept) settle_name_index_before_unkept_writes(*db_);
    return rc == SQLITE_ROW;
  }
  SQLite::Exception error(handle, rc);
  // Derived data a write passes through (the name index's triggers) may be what is damaged: the
  // write is then run without it. Damage anywhere else is reported as it is. FTS5 reports a
  // damaged index also as a constraint failure of no kind; SQLite's own constraints (unique, not
  // null, foreign key, check, a trigger's RAISE) always name theirs, and are not tried again.
  const bool damage = (rc & 0xff) == SQLITE_CORRUPT || sqlite3_extended_errcode(handle) == SQLITE_CONSTRAINT;
  if (first && damage) {
    rc = step_past_damaged_name_index(*db_, st_, changes, error.what());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
  }
  throw error;
}

int64_t Stmt::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_->getHandle());
}

Status exec_script(SQLite::Database& db, std::string_view sql) {
  try {
    db.exec(std::string(sql));
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
  return {};
}

}  // namespace drelva::db
