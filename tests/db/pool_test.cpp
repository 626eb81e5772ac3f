#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "db/query.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

// The workspace closes (its pool goes) while a background job runs: the job's statement stops,
// the jobs waiting never run, and nothing outlives the pool.
TEST(Pool, ClosingStopsTheBackgroundJobAndDropsTheWaitingOnes) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 1);
  ASSERT_TRUE(pool) << pool.error().message();
  std::promise<void> started;
  std::string ended;
  std::atomic<int> later{0};
  (*pool)->run_in_background("endless", [&](std::stop_token stop, SQLite::Database& db) {
    started.set_value();
    try {
      // Ends only when stopped.
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    } catch (const std::exception& e) {
      ended = stop.stop_requested() ? e.what() : "";
    }
  });
  for (int i = 0; i < 2; ++i) (*pool)->run_in_background("later", [&](std::stop_token, SQLite::Database&) { ++later; });
  started.get_future().wait();
  pool->reset();
  EXPECT_NE(ended.find("interrupt"), std::string::npos) << ended;
  EXPECT_EQ(later.load(), 0);
}

// A job queued to wait an hour lets the jobs queued after it run now, in their order; closing the
// pool drops it unrun.
TEST(Pool, AJobThatWaitsLetsTheJobsDueBeforeItRun) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 1);
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<bool> waited{false};
  std::mutex mutex;
  std::vector<int> ran;
  std::promise<void> done;
  (*pool)->run_in_background(
      "in an hour", [&](std::stop_token, SQLite::Database&) { waited = true; }, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i)
    (*pool)->run_in_background(fmt::format("now {}", i), [&, i](std::stop_token, SQLite::Database&) {
      std::lock_guard lock(mutex);
      ran.push_back(i);
      if (ran.size() == 3) done.set_value();
    });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  pool->reset();
  EXPECT_FALSE(waited.load());
}

TEST(Pool, EveryConnectionHasTheSettings) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 3);
  ASSERT_TRUE(pool) << pool.error().message();
  std::vector<Conn> held;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    auto v = query_one(c->db(),
                       "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) AS fk, "
                       "(SELECT journal_mode FROM pragma_journal_mode) AS jm, "
                       "(SELECT synchronous FROM pragma_synchronous) AS sy",
                       [](const Row& r) { return std::tuple(r.i64("fk"), r.text("jm"), r.i64("sy")); });
    ASSERT_TRUE(v) << v.error().message();
    // The wait for a lock is the pool's own busy handler (tests/db/write_gate_test.cpp).
    EXPECT_EQ(*v, std::tuple(int64_t{1}, std::string("wal"), int64_t{2}));
    held.push_back(std::move(*c));
  }
}

TEST(Pool, HandsOutAtMostTheMaximumAndWaitsForAReturn) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 2);
  ASSERT_TRUE(pool);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto c = (*pool)->get();
      ASSERT_TRUE(c);
      int now = ++inside;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(Pool, ConcurrentWritersWaitInsteadOfFailing) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 5);
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(exec_script(c->db(), "CREATE TABLE n (v INTEGER)"));
  }
  // Two pools on one file, as an activation and a copy operation can have.
  auto other = Pool::open(dir.path() / "p.db", 5);
  ASSERT_TRUE(other);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto& p = (i % 2 == 0) ? *pool : *other;
      for (int k = 0; k < 10; ++k) {
        auto c = p->get();
        if (!c) {
          ++failures;
          continue;
        }
        auto tx = Tx::begin(*c);
        if (!tx) {
          ++failures;
          continue;
        }
        auto cur = query_one(tx->db(), "SELECT count(*) AS c FROM n", [](const Row& r) { return r.i64("c"); });
        if (!cur || !exec(tx->db(), "INSERT INTO n VALUES ($1)", *cur) || !tx->commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto c = (*pool)->get();
  auto total = query_one(c->db(), "SELECT count(*) AS c, count(DISTINCT v) AS d FROM n",
                         [](const Row& r) { return std::pair(r.i64("c"), r.i64("d")); });
  ASSERT_TRUE(total);
  // BEGIN IMMEDIATE serialises read-then-write: every insert saw the count before it.
  EXPECT_EQ(*total, std::pair(int64_t{80}, int64_t{80}));
}

TEST(Tx, RollsBackUnlessCommittedAndConnectionsComeBackClean) {
  test::TempDir dir;
  auto pool = Pool::open(dir.path() / "p.db", 1);
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(exec_script(c->db(), "CREATE TABLE n (v INTEGER)"));
    auto tx = Tx::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(exec(tx->db(), "INSERT INTO n VALUES (1)"));
  }
  {
    // A connection given back inside a transaction is rolled back before reuse.
    auto c = (*pool)->get();
    ASSERT_TRUE(exec_script(c->db(), "BEGIN; INSERT INTO n VALUES (2)"));
  }
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  auto tx = Tx::begin(*c, false);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(exec(tx->db(), "INSERT INTO n VALUES (3)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->commit());
  auto vals = query_all(c->db(), "SELECT v FROM n", [](const Row& r) { return r.i64("v"); });
  ASSERT_TRUE(vals);
  EXPECT_EQ(*vals, std::vector<int64_t>{3});
}

TEST(Pool, CheckpointsKeepTheWriteAheadLogBoundedOverThousandsOfCommits) {
  // The pool's WAL hook replaces SQLite's automatic checkpoint: without its own checkpoint the
  // log would grow by every commit for as long as a connection stays open.
  constexpr int kCommits = 4000;
  constexpr std::uintmax_t kCheckpointFrames = 1000;  // as the pool checkpoints
  test::TempDir dir;
  const auto file = dir.path() / "p.db";
  auto pool = Pool::open(file, 3);
  ASSERT_TRUE(pool);
  std::vector<Conn> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    // The bound is the checkpoint's, not the disk's: no wait for the disk on each commit.
    ASSERT_TRUE(exec_script(c->db(), "PRAGMA synchronous = OFF"));
    conns.push_back(std::move(*c));
  }
  ASSERT_TRUE(exec_script(conns[0].db(), "CREATE TABLE n (v INTEGER PRIMARY KEY, body BLOB)"));
  auto page_size = query_one(conns[0].db(), "SELECT page_size AS v FROM pragma_page_size",
                             [](const Row& r) { return r.i64("v"); });
  ASSERT_TRUE(page_size);
  // A frame is a page and its 24-byte header; one commit here writes a few.
  const std::uintmax_t bound = (kCheckpointFrames + 16) * (static_cast<std::uintmax_t>(*page_size) + 24) + 32;
  const auto wal = std::filesystem::path(file.string() + "-wal");
  const std::string body(1500, 'w');
  std::uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    // Every connection commits in turn: each one's hook must do it.
    ASSERT_TRUE(exec(conns[static_cast<std::size_t>(i) % conns.size()].db(), "INSERT INTO n (body) VALUES ($1)", body));
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  EXPECT_LE(largest, bound) << "frames: " << largest / (static_cast<std::uintmax_t>(*page_size) + 24);
  auto count = query_one(conns[1].db(), "SELECT count(*) AS v FROM n", [](const Row& r) { return r.i64("v"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, kCommits);
}

}  // namespace
}  // namespace drelva::db
