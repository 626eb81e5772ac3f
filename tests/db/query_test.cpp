/*
 * Sends SQL through the typed query helpers against an in-memory SQLite database and checks the
 * values, empty results and errors that come back. The fixture creates table t before each test,
 * and GoogleTest builds a new fixture per test, so no rows carry over. Arguments after the SQL and
 * any row reader are bound as parameters, and the reader turns a Row into the result type by
 * column name. The helpers return a result object that has to be tested before it is dereferenced.
 */
#include "db/query.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

namespace drelva::db {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  SQLite::Database db{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  void SetUp() override {
    ASSERT_TRUE(exec_script(db, "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB, s TEXT)"));
  }
};

// SQLite numbers "$N" by first appearance; binding must follow the digits.
TEST_F(QueryTest, DollarParametersBindByTheirDigitsNotTheirOrder) {
  // The digits decide: "one" goes to $1 and "two" to $2, giving two-one-two. Binding by SQLite's
  // own index would hand the first value to $2, which appears first, and give one-two-one.
  auto r = query_one<std::string>(db, "SELECT $2 || '-' || $1 || '-' || $2 AS v",
                                  [](const Row& row) { return row.text("v"); }, "one", "two");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "two-one-two");
  auto q = query_one<std::string>(db, "SELECT ?2 || ?1 AS v", [](const Row& row) { return row.text("v"); }, "a", "b");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, "ba");
  auto plain = query_one<std::string>(db, "SELECT ? || ? AS v", [](const Row& row) { return row.text("v"); }, "a", "b");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "ab");
}

TEST_F(QueryTest, ValuesRoundTripWithTheirTypes) {
  // An empty optional is bound as NULL and comes back as nullopt in s of the first row.
  std::optional<std::string> none;
  auto ins = exec(db, "INSERT INTO t (id, n, r, b, s) VALUES ($1, $2, $3, $4, $5)", std::string("a"), true, 2.5,
                  Blob{0, 1, 2}, none);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(*ins, 1);
  // r is left out and so stays NULL, while the zero-length blob must remain distinct from NULL.
  // sqlite3_bind_blob binds NULL when its data pointer is null, so an empty container needs care.
  ASSERT_TRUE(exec(db, "INSERT INTO t (id, n, b, s) VALUES ($1, $2, $3, $4)", std::string_view("b"), 7u, Blob{},
                   std::optional<std::string>("x")));
  struct R {
    std::string id;
    std::optional<int64_t> n;
    std::optional<double> r;
    std::optional<Blob> b;
    std::optional<std::string> s;
  };
  auto rows = query_all(db, "SELECT * FROM t ORDER BY id", [](const Row& row) {
    return R{row.text("id"), row.opt_i64("n"), row.opt_f64("r"), row.opt_blob("b"), row.opt_text("s")};
  });
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].n, 1);
  EXPECT_EQ((*rows)[0].r, 2.5);
  EXPECT_EQ((*rows)[0].b, (Blob{0, 1, 2}));
  EXPECT_EQ((*rows)[0].s, std::nullopt);
  EXPECT_EQ((*rows)[1].n, 7);
  EXPECT_EQ((*rows)[1].r, std::nullopt);
  EXPECT_EQ((*rows)[1].b, Blob{});  // empty, not NULL
  EXPECT_EQ((*rows)[1].s, "x");
}

TEST_F(QueryTest, NoRowIsNotFoundAndOptIsEmpty) {
  auto one = query_one<std::string>(db, "SELECT id FROM t WHERE id = $1", [](const Row& r) { return r.text("id"); }, "z");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), AppError::no_row());
  // Two layers: the outer result says the query ran, the inner optional whether a row was found.
  // query_one reports the missing row as an error instead.
  auto opt = query_opt<std::string>(db, "SELECT id FROM t WHERE id = $1", [](const Row& r) { return r.text("id"); }, "z");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  auto ex = exists(db, "SELECT 1 FROM t WHERE id = $1", "z");
  ASSERT_TRUE(ex);
  EXPECT_FALSE(*ex);
}

// Missing columns, wrong stored types, NULL in a required field and SQL errors are database errors.
TEST_F(QueryTest, ReadFailuresBecomeDatabaseErrors) {
  ASSERT_TRUE(exec(db, "INSERT INTO t (id, n, s) VALUES ('a', 5, NULL)"));
  struct Case {
    const char* name;
    std::function<Result<int>()> run;
    // Null leaves the wording open; the loop then only asks for a non-empty message.
    const char* message;
  } cases[] = {
      {"missing column",
       [&] { return query_one<int>(db, "SELECT id FROM t", [](const Row& r) { return (int)r.i64("nope"); }); },
       "no column found for name: nope"},
      {"wrong type",
       [&] { return query_one<int>(db, "SELECT id FROM t", [](const Row& r) { return (int)r.i64("id"); }); },
       "mismatched types; column \"id\" holds TEXT where INTEGER was expected"},
      {"null in required",
       [&] { return query_one<int>(db, "SELECT s FROM t", [](const Row& r) { return (int)r.text("s").size(); }); },
       "mismatched types; column \"s\" holds NULL where TEXT was expected"},
      {"bad sql", [&] { return query_one<int>(db, "SELEC 1", [](const Row&) { return 1; }); }, nullptr},
      {"missing parameter",
       [&] { return query_one<int>(db, "SELECT $2 AS v", [](const Row&) { return 1; }, "only one"); },
       "statement has no parameter $1"},
  };
  // In the last case the first argument looks for $1 while the SQL holds only $2, so binding
  // itself fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(r.error().status(), 500);
    if (c.message) EXPECT_EQ(r.error().message(), c.message);
    else EXPECT_FALSE(r.error().message().empty());
  }
}

TEST_F(QueryTest, RealsAcceptIntegersAndBooleansReadNonZero) {
  // The integer 3 must read as the real 3.0, and 2 as true, since a boolean is false only for 0.
  auto r = query_one(db, "SELECT 3 AS x, 0 AS f, 2 AS t", [](const Row& row) {
    return std::tuple(row.f64("x"), row.boolean("f"), row.boolean("t"));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::tuple(3.0, false, true));
}

}  // namespace
}  // namespace drelva::db
