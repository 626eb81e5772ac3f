#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "http/handler.h"

namespace drelva {
namespace {

Result<std::unique_ptr<int>> make_box(int v) {
  if (v < 0) return fail(AppError::bad_request("negative"));
  return std::make_unique<int>(v);
}

Status check(bool ok) {
  if (!ok) return fail(AppError::conflict("not ok"));
  return {};
}

// Doubles the boxed value; records each step it reached.
Result<int> pipeline(int v, bool ok, std::vector<std::string>& steps) {
  auto box = TRY(make_box(v));  // a move-only value comes through
  steps.push_back("boxed");
  TRY(check(ok));  // a void result
  steps.push_back("checked");
  return *box * 2;
}

TEST(Try, GivesTheValueOrReturnsTheErrorAndStopsLaterSteps) {
  struct Case {
    int input;
    bool ok;
    std::vector<std::string> steps;
    std::optional<int> value;
    AppError::Kind kind;
  };
  const Case cases[] = {
      {21, true, {"boxed", "checked"}, 42, AppError::Kind::Internal},
      {-1, true, {}, std::nullopt, AppError::Kind::BadRequest},
      {5, false, {"boxed"}, std::nullopt, AppError::Kind::Conflict},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    auto r = pipeline(c.input, c.ok, steps);
    EXPECT_EQ(steps, c.steps) << c.input;
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

TEST(Try, InsideALambdaReturnsFromTheLambda) {
  bool after = false;
  auto inner = [&]() -> Status {
    TRY(check(false));
    after = true;
    return {};
  };
  auto outer = [&]() -> Result<int> {
    auto r = inner();
    return r ? 1 : 2;  // the lambda's failure did not leave this function
  };
  EXPECT_EQ(*outer(), 2);
  EXPECT_FALSE(after);
}

TEST(FrameworkAnswers, KeepTheirStatusAndPlainTextBytes) {
  auto e = AppError::framework(415, "Expected request with `Content-Type: application/json`");
  auto r = http::Response::error(e);
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
  EXPECT_EQ(e.command_message(), "Expected request with `Content-Type: application/json`");
}

}  // namespace
}  // namespace drelva
