// The statement cache of pooled connections, the request scope that shares one connection
// across a request's queries, and the memory-statistics switch.
#include "db/stmt_cache.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

// Statements of the connection that are stepped and not reset (they hold a read lock).
int busy_statements(sqlite3* db) {
  int n = 0;
  // Passing nullptr yields the connection's first statement, and passing a statement yields the
  // one after it. sqlite3_stmt_busy is non-zero only for a statement that has been stepped and
  // neither run to its end nor reset.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) n += sqlite3_stmt_busy(s);
  return n;
}
// Counts every prepared statement of the connection, including idle cached ones, so it may be
// above zero while busy_statements is 0.
int statements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

// Gives each test a pool of up to two connections on a fresh file with an empty table t. Its
// UNIQUE column lets a test provoke a failing step.
class StmtCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open(dir.path() / "c.db", 2);
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
    auto c = pool->get();
    ASSERT_TRUE(exec_script(c->db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)"));
  }
  // Must outlive the pool, whose database file lies in it; members are destroyed in reverse order
  // of declaration.
  test::TempDir dir;
  std::shared_ptr<Pool> pool;
};

TEST_F(StmtCacheTest, ASecondRunReusesThePreparedStatement) {
  auto c = pool->get();
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* second = nullptr;
  {
    // The inner scope matters: the statement becomes available for reuse only when this Stmt is
    // destroyed, before the second one asks for the same SQL.
    Stmt st(c->db(), "SELECT count(*) FROM t");
    first = st.raw();
  }
  {
    Stmt st(c->db(), "SELECT count(*) FROM t");
    second = st.raw();
  }
  EXPECT_EQ(first, second);
  // Nested use of the same SQL gets its own statement and both work.
  auto outer = query_all(c->db(), "SELECT v FROM t UNION ALL SELECT 'x'", [&](const Row& r) {
    // Runs while the outer statement is still being stepped; sharing it would disturb the outer
    // iteration. t is empty, so both queries yield just 'x', and the outer row becomes "x1". A
    // failed inner query would show up as "x99".
    auto inner = query_all(c->db(), "SELECT v FROM t UNION ALL SELECT 'x'", [](const Row& q) { return q.text("v"); });
    return r.text("v") + std::to_string(inner ? inner->size() : 99);
  });
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(*outer, std::vector<std::string>{"x1"});
}

TEST_F(StmtCacheTest, AFailedStepLeavesTheStatementResetAndUsable) {
  auto c = pool->get();
  sqlite3* h = c->db().getHandle();
  const char* insert = "INSERT INTO t (v) VALUES ($1)";
  ASSERT_TRUE(exec(c->db(), insert, "a"));
  // The repeated value breaks the UNIQUE rule during the step, after the cached statement was
  // already bound. The same SQL must then work again with "b".
  auto dup = exec(c->db(), insert, "a");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  EXPECT_EQ(busy_statements(h), 0);
  EXPECT_TRUE(exec(c->db(), insert, "b"));
  // A reader that throws half-way and a missing column: no statement stays open either.
  auto bad = query_all(c->db(), "SELECT v FROM t ORDER BY v", [](const Row& r) { return r.i64("v"); });
  EXPECT_FALSE(bad);
  auto missing = query_one(c->db(), "SELECT v FROM t LIMIT 1", [](const Row& r) { return r.text("nope"); });
  EXPECT_FALSE(missing);
  // Two rows match but only the first is read, so the statement is left before its end and has to
  // be reset explicitly to release its read lock.
  auto stopped = query_opt(c->db(), "SELECT v FROM t ORDER BY v", [](const Row& r) { return r.text("v"); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(**stopped, "a");
  EXPECT_EQ(busy_statements(h), 0);
  EXPECT_GT(statements(h), 0);  // the cached ones stay prepared
  auto n = query_one(c->db(), "SELECT count(*) AS n FROM t", [](const Row& r) { return r.i64("n"); });
  ASSERT_TRUE(n);
  // Only "a" and "b" are stored; the refused duplicate left nothing behind.
  EXPECT_EQ(*n, 2);
  // Nothing open either once the connection is back in the pool and taken again.
  { Conn back = std::move(*c); }
  c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->db().getHandle(), h);
  EXPECT_EQ(busy_statements(h), 0);
}

TEST_F(StmtCacheTest, AStatementSurvivesItsTableBeingDroppedAndRecreated) {
  auto c = pool->get();
  const char* count = "SELECT count(*) AS n FROM t";
  // The same SQL text each time, so later calls meet the statement cached by the first. A failed
  // query becomes -1, which no count can equal.
  auto read = [&] { return query_one(c->db(), count, [](const Row& r) { return r.i64("n"); }); };
  ASSERT_TRUE(exec(c->db(), "INSERT INTO t (v) VALUES ('a')"));
  ASSERT_EQ(read().value_or(-1), 1);
  ASSERT_TRUE(exec_script(c->db(), "DROP TABLE t; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w TEXT)"));
  EXPECT_EQ(read().value_or(-1), 0);
  // Changed through the other connection of the pool too.
  {
    // c is still held, so this is the pool's second connection. The first one must notice a schema
    // change it did not make itself and count the two new rows.
    auto other = pool->get();
    ASSERT_TRUE(exec_script(other->db(), "DROP TABLE t; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x'), ('y')"));
  }
  EXPECT_EQ(read().value_or(-1), 2);
}

TEST(StmtCacheMigrations, AStatementPreparedBeforeATableRebuildingMigrationStillRuns) {
  test::TempDir dir;
  // A single connection, held throughout, so the statement cached before the migration is the one
  // met after it.
  auto pool = Pool::open(dir.path() / "m.db", 1);
  ASSERT_TRUE(pool);
  auto c = (*pool)->get();
  ASSERT_TRUE(run_migrations_up_to(c->db(), 10));
  const char* count = "SELECT count(*) AS n FROM widgets";
  auto read = [&] { return query_one(c->db(), count, [](const Row& r) { return r.i64("n"); }); };
  ASSERT_EQ(read().value_or(-1), 0);
  ASSERT_TRUE(run_migrations(c->db()));  // 0011 and later rebuild the widgets table
  auto after = read();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, 0);
}

TEST_F(StmtCacheTest, TwoThreadsOnTwoConnectionsNeverShareAStatement) {
  std::promise<void> both_hold;
  std::shared_future<void> go = both_hold.get_future().share();
  std::atomic<int> holding{0};
  auto work = [&](std::set<sqlite3_stmt*>& seen, sqlite3*& handle) {
    auto c = pool->get();
    handle = c->db().getHandle();
    // Neither thread starts its loop until both hold a connection. Otherwise one could finish and
    // return its connection, and the other would borrow the same one. Only the thread that raises
    // the count to 2 sets the promise, which may be set just once.
    if (++holding == 2) both_hold.set_value();
    go.wait();
    for (int i = 0; i < 200; ++i) {
      Stmt st(c->db(), "SELECT count(*) FROM t WHERE v <> $1");
      // The changing value is bound, not written into the SQL, so all 200 rounds share one text
      // and the set ends with one statement.
      st.bind(1, std::to_string(i));
      EXPECT_TRUE(st.step());
      EXPECT_EQ(sqlite3_db_handle(st.raw()), handle);
      seen.insert(st.raw());
    }
  };
  std::set<sqlite3_stmt*> a, b;
  sqlite3 *ha = nullptr, *hb = nullptr;
  std::thread ta([&] { work(a, ha); });
  std::thread tb([&] { work(b, hb); });
  ta.join();
  tb.join();
  EXPECT_NE(ha, hb);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_NE(*a.begin(), *b.begin());
}

TEST_F(StmtCacheTest, TheCacheIsBoundedAndClearedStatementsInUseFinishFirst) {
  auto c = pool->get();
  sqlite3* h = c->db().getHandle();
  auto* cache = StmtCache::of(h);
  ASSERT_NE(cache, nullptr);
  // Every number makes a different SQL text and so needs its own entry. With a capacity of 10, for
  // example, 20 statements would be prepared and 10 kept.
  for (size_t i = 0; i < cache->capacity() * 2; ++i)
    ASSERT_TRUE(query_one(c->db(), fmt::format("SELECT {} AS n", i), [](const Row& r) { return r.i64("n"); }));
  EXPECT_EQ(cache->size(), cache->capacity());
  {
    Stmt held(c->db(), "SELECT v FROM t");
    cache->clear();
    // clear() drops the idle entries at once, but the held statement stays counted until its Stmt
    // ends. After that, the cache and the connection are both empty.
    EXPECT_EQ(cache->size(), 1u);
    // False means there are no more rows, as t is empty.
    EXPECT_FALSE(held.step());  // still usable
  }
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(statements(h), 0);
}

TEST(StmtCacheOutsideThePool, APlainConnectionHasNoCache) {
  test::TempDir dir;
  SQLite::Database plain((dir.path() / "plain.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  EXPECT_EQ(StmtCache::of(plain.getHandle()), nullptr);
  // Queries still work without a cache; their statement is finalized after use, so the connection
  // ends with none.
  ASSERT_TRUE(query_one(plain, "SELECT 1 AS n", [](const Row& r) { return r.i64("n"); }));
  EXPECT_EQ(statements(plain.getHandle()), 0);
}

TEST(SqliteSettings, MemoryStatisticsAreOff) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "s.db");
  ASSERT_TRUE(pool);
  auto c = (*pool)->get();
  ASSERT_TRUE(exec_script(c->db(), "CREATE TABLE big (b BLOB); INSERT INTO big VALUES (zeroblob(100000))"));
  // Starting at -1 shows that the call really wrote the 0. With statistics on, the open database
  // would count as memory in use.
  sqlite3_int64 current = -1, high = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &high, 0), SQLITE_OK);
  EXPECT_EQ(current, 0);
}

TEST(RequestScope, AScopesQueriesShareOneConnectionWhichOthersMayStillTake) {
  test::TempDir dir;
  // With one connection, any borrow that could not be shared would have to wait.
  auto pool = *Pool::open(dir.path() / "r.db", 1);
  sqlite3* first = nullptr;
  {
    RequestScope scope;
    {
      auto c = pool->get();
      ASSERT_TRUE(c);
      first = c->db().getHandle();
    }
    // Kept for the scope: another thread (no scope) still gets it at once rather than waiting.
    auto taken = std::async(std::launch::async, [&] {
      auto c = pool->get();
      return c ? c->db().getHandle() : nullptr;
    });
    // The time limit turns a borrow that hangs into a failed assertion.
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(taken.get(), first);
    auto again = pool->get();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->db().getHandle(), first);
  }
  // After the scope the connection is an ordinary idle one.
  auto later = std::async(std::launch::async, [&] { return pool->get().has_value(); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST(RequestScope, SequentialBorrowsOfAScopeGetTheSameConnection) {
  test::TempDir dir;
  auto pool = *Pool::open(dir.path() / "r.db", 4);
  // Make several connections exist.
  {
    // Holding four connections at once forces the pool to open four. They all return when the
    // vector ends, so the scope below has several to choose from.
    std::vector<Conn> many;
    for (int i = 0; i < 4; ++i) many.push_back(std::move(*pool->get()));
  }
  RequestScope scope;
  std::set<sqlite3*> handles;
  // Each borrowed connection is a temporary returned at the end of the statement, so the six
  // borrows follow one another and never overlap.
  for (int i = 0; i < 6; ++i) handles.insert(pool->get()->db().getHandle());
  EXPECT_EQ(handles.size(), 1u);
}

}  // namespace
}  // namespace drelva::db
