// Writers of one process on one file take turns at its write gate: a write of ours waits as long
// as another of ours takes (past the busy time-out); a lock another program holds fails as busy,
// the writers queued behind one waiting for it included, while reads go on; a connection waiting
// its turn is set aside for readers; a write nested on another connection of its own thread
// fails at once instead of waiting for itself; a pool closing stops its background job's wait.
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/query.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace drelva::db {
namespace {

using namespace std::chrono_literals;

// Longer than the busy time-out: the length of the long write is the rule being checked.
constexpr auto kLongWrite = Pool::kBusyTimeout + 1500ms;

std::shared_ptr<Pool> open_pool(const std::filesystem::path& file, size_t connections = 4) {
  auto pool = Pool::open(file, connections);
  EXPECT_TRUE(pool) << pool.error().message();
  auto conn = (*pool)->get();
  EXPECT_TRUE(exec(conn->db(), "CREATE TABLE IF NOT EXISTS t (v TEXT)"));
  return *pool;
}

std::int64_t rows(Pool& pool) {
  auto conn = pool.get();
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return -1;
  }
  auto n = query_one<std::int64_t>(conn->db(), "SELECT count(*) AS n FROM t", [](const Row& r) { return r.i64("n"); });
  EXPECT_TRUE(n) << n.error().message();
  return n.value_or(-1);
}

TEST(WriteGate, WritesOfThisProcessWaitTheirTurnBehindALongOneInsteadOfFailing) {
  test::TempDir dir;
  auto pool = open_pool(dir.path() / "p.db");
  auto other_pool = open_pool(dir.path() / "p.db");  // another pool of this process on the file

  std::promise<void> begun;
  std::atomic<bool> committed{false};
  std::jthread long_write([&] {
    auto conn = pool->get();
    auto tx = Tx::begin(*conn);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(exec(tx->db(), "INSERT INTO t VALUES ('long')"));
    begun.set_value();
    std::this_thread::sleep_for(kLongWrite);
    committed = true;
    ASSERT_TRUE(tx->commit());
  });
  begun.get_future().wait();

  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  const std::vector<Case> cases = {
      {"a transaction",
       [&]() -> Status {
         auto conn = TRY(pool->get());
         auto tx = TRY(Tx::begin(conn));
         TRY(exec(tx.db(), "INSERT INTO t VALUES ('tx')"));
         return tx.commit();
       }},
      {"a write outside a transaction",
       [&]() -> Status {
         auto conn = TRY(pool->get());
         TRY(exec(conn.db(), "INSERT INTO t VALUES ('single')"));
         return {};
       }},
      {"a transaction of another pool on the file",
       [&]() -> Status {
         auto conn = TRY(other_pool->get());
         auto tx = TRY(Tx::begin(conn));
         TRY(exec(tx.db(), "INSERT INTO t VALUES ('other pool')"));
         return tx.commit();
       }},
  };
  std::vector<std::future<std::pair<Status, bool>>> writes;
  for (const auto& c : cases)
    writes.push_back(std::async(std::launch::async, [&c, &committed] {
      auto done = c.write();
      return std::pair{std::move(done), committed.load()};
    }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto [done, after_long] = writes[i].get();
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_TRUE(after_long);  // it waited for the long write, which it could not have passed
  }
  long_write.join();
  EXPECT_EQ(rows(*pool), 4);
}

TEST(WriteGate, AWriteLockAnotherProgramHoldsFailsAsBusyWhileReadsGoOn) {
  test::TempDir dir;
  auto pool = open_pool(dir.path() / "p.db");
  SQLite::Database other((dir.path() / "p.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO t VALUES ('other')");

  auto in_tx = std::async(std::launch::async, [&]() -> Status {
    auto conn = TRY(pool->get());
    auto tx = TRY(Tx::begin(conn));
    return tx.commit();
  });
  auto single = std::async(std::launch::async, [&]() -> Status {
    auto conn = TRY(pool->get());
    TRY(exec(conn.db(), "INSERT INTO t VALUES ('single')"));
    return {};
  });
  EXPECT_EQ(rows(*pool), 0);  // a read is not held up
  for (auto* write : {&in_tx, &single}) {
    auto done = write->get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), AppError::Kind::Busy);
    EXPECT_EQ(done.error().message(), kBusyMessage);
  }
  other.exec("ROLLBACK");
  auto conn = pool->get();
  EXPECT_TRUE(exec(conn->db(), "INSERT INTO t VALUES ('after')"));
}

// The background job waits up to a minute for a lock another program holds, inside the gate: a
// writer queued behind it fails as busy after its own time-out, not the job's.
TEST(WriteGate, AWriterQueuedBehindOneWaitingForAnotherProgramFailsInItsOwnTime) {
  test::TempDir dir;
  auto pool = open_pool(dir.path() / "p.db");
  SQLite::Database other((dir.path() / "p.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");

  std::atomic<bool> job_ended{false};
  std::string job;
  pool->run_in_background("waits for the other program", [&](std::stop_token, SQLite::Database& db) {
    auto tx = Tx::begin(db);
    job = tx ? "began" : tx.error().message();
    job_ended = true;
  });
  auto gate = WriteGate::for_file(dir.path() / "p.db");
  ASSERT_TRUE(test::eventually([&] {
    if (!gate->try_enter()) return true;  // the job is inside
    gate->leave();
    return false;
  }));

  auto queued = std::async(std::launch::async, [&]() -> std::pair<Status, bool> {
    auto done = [&]() -> Status {
      auto conn = TRY(pool->get());
      auto tx = TRY(Tx::begin(conn));
      return tx.commit();
    }();
    return {std::move(done), job_ended.load()};
  });
  auto [done, after_job] = queued.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), AppError::Kind::Busy);
  EXPECT_FALSE(after_job);  // it did not wait for the job's minute to pass
  other.exec("ROLLBACK");
  ASSERT_TRUE(test::eventually([&] { return job_ended.load(); }, 90s));
  EXPECT_EQ(job, "began");
}

// Every connection of the pool is lent to a writer, one inside the gate and one waiting its turn:
// a read of another thread and the writer inside still get a connection, so neither waits for
// the queue (Pool::kAcquireTimeout, then a failure, without it).
TEST(WriteGate, AConnectionWaitingItsTurnIsSetAsideForReadersAndTheWriterInside) {
  test::TempDir dir;
  auto pool = open_pool(dir.path() / "p.db", 2);
  auto conn = pool->get();
  auto tx = Tx::begin(*conn);
  ASSERT_TRUE(tx) << tx.error().message();

  std::promise<void> holding;
  auto queued = std::async(std::launch::async, [&]() -> Status {
    auto mine = TRY(pool->get());
    holding.set_value();
    auto my_tx = TRY(Tx::begin(mine));
    TRY(exec(my_tx.db(), "INSERT INTO t VALUES ('queued')"));
    return my_tx.commit();
  });
  holding.get_future().wait();

  auto read = std::async(std::launch::async, [&] { return rows(*pool); });
  EXPECT_EQ(read.get(), 0);
  auto another = pool->get();
  ASSERT_TRUE(another) << another.error().message();
  ASSERT_TRUE(exists(another->db(), "SELECT 1"));
  ASSERT_TRUE(exec(tx->db(), "INSERT INTO t VALUES ('inside')"));
  ASSERT_TRUE(tx->commit());
  auto done = queued.get();
  EXPECT_TRUE(done) << done.error().message();
}

// Writes a thread runs on another connection while its own transaction holds the lock can never
// get in: they fail at once, as a fault (a turn nested in its own thread's turn is no deadlock),
// and the transaction goes on.
TEST(WriteGate, AWriteNestedOnAnotherConnectionOfItsThreadFailsAtOnce) {
  test::TempDir dir;
  auto pool = open_pool(dir.path() / "p.db");
  // Its own thread, left behind (detached) should it never end.
  auto ended = std::make_shared<std::promise<std::vector<Status>>>();
  auto nested = ended->get_future();
  std::thread([pool, ended] {
    std::vector<Status> failures;
    auto conn = pool->get();
    auto tx = Tx::begin(*conn);
    EXPECT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(exec(tx->db(), "INSERT INTO t VALUES ('outer')"));
    auto other = pool->get();
    EXPECT_TRUE(other) << other.error().message();
    failures.push_back([&]() -> Status {
      TRY(exec(other->db(), "INSERT INTO t VALUES ('single')"));
      return {};
    }());
    failures.push_back([&]() -> Status {
      auto inner = TRY(Tx::begin(*other));
      return inner.commit();
    }());
    EXPECT_TRUE(tx->commit());
    ended->set_value(std::move(failures));
  }).detach();
  // A safety net only: were the turn not nested in its own, the inner write would wait for ever.
  ASSERT_EQ(nested.wait_for(60s), std::future_status::ready);
  for (const auto& failure : nested.get()) {
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(failure.error().message(), kOwnLockMessage);
  }
  EXPECT_EQ(rows(*pool), 1);
}

// The workspace closes while its background job waits for a turn another pool's writer holds:
// the close does not wait for that writer.
TEST(WriteGate, ClosingAPoolStopsItsBackgroundJobWaitingForItsTurn) {
  test::TempDir dir;
  auto holder = open_pool(dir.path() / "p.db");
  auto closing = open_pool(dir.path() / "p.db");
  auto conn = holder->get();
  auto begun = Tx::begin(*conn);
  ASSERT_TRUE(begun) << begun.error().message();
  std::optional<Tx> tx(std::move(*begun));

  std::promise<void> started;
  std::string ended;
  closing->run_in_background("waits its turn", [&](std::stop_token, SQLite::Database& db) {
    started.set_value();
    auto waited = Tx::begin(db);
    ended = waited ? "began" : waited.error().message();
  });
  started.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { closing.reset(); });
  const bool prompt = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  tx.reset();  // the writer ends: a close still waiting may go on
  closed.wait();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(ended, "stopped while waiting to write");
}

}  // namespace
}  // namespace drelva::db
