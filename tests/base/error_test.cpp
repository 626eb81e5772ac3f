#include <expected>
#include <memory>
#include <optional>
#include <span>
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

// One row of a pipeline run: the input, the steps it must reach and its value or its error.
struct PipelineCase {
  int input;
  bool ok;
  std::vector<std::string> steps;
  std::optional<int> value;
  std::optional<AppError> error;
};

template <typename Pipeline>
void expect_runs(Pipeline pipeline, std::span<const PipelineCase> cases) {
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    auto r = pipeline(c.input, c.ok, steps);
    EXPECT_EQ(steps, c.steps) << c.input;
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug_string();
    }
  }
}

TEST(Try, GivesTheValueOrReturnsTheErrorAndStopsLaterSteps) {
  const PipelineCase cases[] = {
      {21, true, {"boxed", "checked"}, 42, std::nullopt},
      {-1, true, {}, std::nullopt, AppError::bad_request("negative")},
      {5, false, {"boxed"}, std::nullopt, AppError::conflict("not ok")},
  };
  expect_runs(pipeline, cases);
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

// A lower layer that answers plain texts, as a library or a subsystem may.
std::expected<std::unique_ptr<int>, std::string> make_text_box(int v) {
  if (v < 0) return std::unexpected("negative");
  return std::make_unique<int>(v);
}
std::expected<void, std::string> text_check(bool ok) {
  if (!ok) return std::unexpected("not ok");
  return {};
}

// The same pipeline across the layer edge: a function as the map, then a lambda.
Result<int> mapped_pipeline(int v, bool ok, std::vector<std::string>& steps) {
  auto box = TRY_MAP(make_text_box(v), AppError::bad_request);  // a move-only value comes through
  steps.push_back("boxed");
  TRY_MAP(text_check(ok), [&](const std::string& text) {  // a void result
    steps.push_back("mapped");
    return AppError::conflict("check: " + text);
  });
  steps.push_back("checked");
  return *box * 2;
}

TEST(TryMap, GivesTheValueOrReturnsTheMappedErrorAndStopsLaterSteps) {
  const PipelineCase cases[] = {
      {21, true, {"boxed", "checked"}, 42, std::nullopt},
      {-1, true, {}, std::nullopt, AppError::bad_request("negative")},
      {5, false, {"boxed", "mapped"}, std::nullopt, AppError::conflict("check: not ok")},
  };
  expect_runs(mapped_pipeline, cases);
}

TEST(TryMap, ContextPrefixesTheMessageAndKeepsTheKind) {
  auto from_error = []() -> Status {
    TRY_MAP(check(false), context("failed to save"));
    return {};
  };
  auto from_text = []() -> Status {
    TRY_MAP(text_check(false), context("failed to save"));
    return {};
  };
  EXPECT_EQ(from_error().error(), AppError::conflict("failed to save: not ok"));
  EXPECT_EQ(from_text().error(), AppError::internal("failed to save: not ok"));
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
