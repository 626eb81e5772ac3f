#pragma once
// Statement helpers. No exception leaves them: every SQLite failure becomes an AppError.
//
//   auto n = db::exec(conn.db(), "UPDATE pages SET name = $1 WHERE id = $2", name, id);
//   // Result<int64_t>: rows changed
//   auto page = db::query_one<Page>(conn.db(), "SELECT * FROM pages WHERE id = $1", read_page, id);
//   // Result<Page>; no row gives AppError::no_row() (404 "resource not found")
//   auto maybe = db::query_opt<std::string>(conn.db(), "SELECT id FROM users WHERE username = $1",
//                                           [](const db::Row& r) { return r.text("id"); }, name);
//   auto all = db::query_all<Tag>(conn.db(), "SELECT * FROM tags ORDER BY name", read_tag);
//
// Arguments bind to $1, $2, ... in order. The binding is by parameter name, because SQLite
// numbers "$N" parameters by first appearance, not by their digits ("?N" and plain "?" work too).
// Supported argument types: std::string, std::string_view, const char*, any integer (int64),
// bool (0/1), double, std::nullopt, std::optional<T> of those, and blobs
// (std::vector<unsigned char>).
//
// Row getters look columns up by name and check the stored type (TEXT, INTEGER, REAL, BLOB;
// an INTEGER is accepted where a real is read). They throw on a missing column, a NULL in a
// non-optional getter or a wrong type; the helpers catch that and fail with AppError::database.
// So call them only inside a reader given to the helpers (or inside your own try block).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/error.h"

struct sqlite3_stmt;

namespace drelva::db {

using Blob = std::vector<unsigned char>;
class StmtCache;

// What a write that could not get the database in time answers (AppError::busy, 503).
inline constexpr const char* kBusyMessage =
    "the database is busy - another program is writing to this workspace; try again in a moment";

// AppError::database with the exception's text, or AppError::busy with kBusyMessage for a write
// lock held past the wait (db/pool.h); std::bad_alloc is thrown on, to the worker that took the
// job (call it inside a catch block only).
AppError error_from(const std::exception& e);

// Whether `e` is memory running out: std::bad_alloc, or SQLite's own shortage (SQLITE_NOMEM,
// whose text is a bare "out of memory" that would reach a reply as a database error).
bool is_out_of_memory(const std::exception& e);

// A result row being read.
class Row {
 public:
  // `names`, when given, are the statement's column names (looked up without asking SQLite,
  // whose every call takes the connection's lock).
  explicit Row(sqlite3_stmt* st, const std::vector<std::string>* names = nullptr) : st_(st), names_(names) {}

  std::string text(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  int64_t i64(std::string_view name) const;
  std::optional<int64_t> opt_i64(std::string_view name) const;
  double f64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  bool boolean(std::string_view name) const;  // INTEGER, non-zero is true
  Blob blob(std::string_view name) const;
  std::optional<Blob> opt_blob(std::string_view name) const;
  bool is_null(std::string_view name) const;
  bool has_column(std::string_view name) const;

 private:
  int index(std::string_view name) const;  // throws when the row has no such column
  sqlite3_stmt* st_;
  const std::vector<std::string>* names_;
};

// A prepared statement. The constructor and the methods throw SQLite::Exception; prefer the free
// helpers below, which catch. On a pooled connection the statement comes from the connection's
// cache (db/stmt_cache.h) and goes back to it, reset, when the Stmt is destroyed.
class Stmt {
 public:
  Stmt(SQLite::Database& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int n, std::string_view v);
  void bind(int n, const std::string& v) { bind(n, std::string_view(v)); }
  void bind(int n, const char* v);
  void bind(int n, int64_t v);
  void bind(int n, double v);
  void bind(int n, bool v) { bind(n, static_cast<int64_t>(v ? 1 : 0)); }
  void bind(int n, std::nullopt_t);
  void bind(int n, const Blob& v);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t>)
  void bind(int n, T v) {
    bind(n, static_cast<int64_t>(v));
  }
  template <typename T>
  void bind(int n, const std::optional<T>& v) {
    if (v) bind(n, *v);
    else bind(n, std::nullopt);
  }

  template <typename... A>
  void bind_all(const A&... args) {
    int n = 0;
    (bind(++n, args), ...);
  }

  // Advances to the next row; false at the end.
  bool step();
  Row row();
  // Runs to completion; rows changed.
  int64_t run();

  sqlite3_stmt* raw() { return st_; }

 private:
  void prepare(std::string_view sql);  // throws SQLite::Exception
  int param_index(int n) const;  // throws when the statement has no parameter n
  SQLite::Database* db_;
  sqlite3_stmt* st_ = nullptr;
  StmtCache* cache_ = nullptr;  // the owner of st_, when it came from a cache
  std::vector<std::string> names_;  // column names, read at the first row
  bool real_bound_ = false;  // a REAL parameter: its text in sqlite3_expanded_sql is rounded
};

namespace detail {
struct Deduce {};
template <typename T, typename F>
using RowType = std::conditional_t<std::is_same_v<T, Deduce>, std::invoke_result_t<F&, const Row&>, T>;
}  // namespace detail

// Runs one statement; rows changed.
template <typename... A>
Result<int64_t> exec(SQLite::Database& db, std::string_view sql, const A&... args) {
  try {
    Stmt st(db, sql);
    st.bind_all(args...);
    return st.run();
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
}

// Runs a script of several statements without parameters.
Status exec_script(SQLite::Database& db, std::string_view sql);

// Exactly one row expected: no row fails with AppError::no_row().
template <typename T = detail::Deduce, typename F, typename... A>
Result<detail::RowType<T, F>> query_one(SQLite::Database& db, std::string_view sql, F&& reader,
                                        const A&... args) {
  try {
    Stmt st(db, sql);
    st.bind_all(args...);
    if (!st.step()) return fail(AppError::no_row());
    Row r = st.row();
    return detail::RowType<T, F>(reader(static_cast<const Row&>(r)));
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
}

// The first row, if any.
template <typename T = detail::Deduce, typename F, typename... A>
Result<std::optional<detail::RowType<T, F>>> query_opt(SQLite::Database& db, std::string_view sql, F&& reader,
                                                       const A&... args) {
  try {
    Stmt st(db, sql);
    st.bind_all(args...);
    if (!st.step()) return std::optional<detail::RowType<T, F>>();
    Row r = st.row();
    return std::optional<detail::RowType<T, F>>(reader(static_cast<const Row&>(r)));
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
}

// Every row, in result order.
template <typename T = detail::Deduce, typename F, typename... A>
Result<std::vector<detail::RowType<T, F>>> query_all(SQLite::Database& db, std::string_view sql, F&& reader,
                                                     const A&... args) {
  try {
    Stmt st(db, sql);
    st.bind_all(args...);
    std::vector<detail::RowType<T, F>> out;
    while (st.step()) {
      Row r = st.row();
      out.push_back(reader(static_cast<const Row&>(r)));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
}

// True when the statement yields at least one row.
template <typename... A>
Result<bool> exists(SQLite::Database& db, std::string_view sql, const A&... args) {
  try {
    Stmt st(db, sql);
    st.bind_all(args...);
    return st.step();
  } catch (const std::exception& e) {
    return fail(error_from(e));
  }
}

}  // namespace drelva::db
