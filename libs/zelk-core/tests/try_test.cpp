/*
 * Tests the ZELK_TRY macro family on std::expected. The value form binds a success into a new or
 * existing variable, the void form only checks, and the coroutine forms leave through co_return.
 * Each helper pushes a step name after every try. A case table can then check both the returned
 * value or error and how far the function ran before an early return.
 */
#include "zelk/core/try.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace {

using Runtime = zelk::core::testing::TestRuntime;

// An error type of its own, to see it pass through unchanged.
struct ParseError {
  int line = 0;
  std::string what;
  // Defaulted equality lets EXPECT_EQ compare whole expected values that hold this error.
  bool operator==(const ParseError&) const = default;
};

std::expected<int, ParseError> number(int n) {
  // line carries the input, so a failure shows which call failed: number(-4) gives {-4, negative}.
  if (n < 0) return std::unexpected(ParseError{n, "negative"});
  return n;
}

std::expected<void, ParseError> check(bool ok) {
  if (!ok) return std::unexpected(ParseError{7, "refused"});
  return {};
}

std::expected<std::unique_ptr<int>, std::string> boxed(int n) {
  if (n == 0) return std::unexpected(std::string("empty box"));
  return std::make_unique<int>(n);
}

// Sums two numbers; records how far it got, so a missed early return shows.
std::expected<int, ParseError> sum(int a, int b, std::vector<std::string>& steps) {
  ZELK_TRY(auto x, number(a));
  steps.push_back("first");
  // A const reference declaration must work too.
  ZELK_TRY(const auto& y, number(b));
  steps.push_back("second");
  return x + y;
}

std::expected<std::string, ParseError> checked(bool first, bool second, std::vector<std::string>& steps) {
  // The error of an expected<void> passes unchanged into a function whose value type is
  // std::string.
  ZELK_TRY_VOID(check(first));
  steps.push_back("first");
  ZELK_TRY_VOID(check(second));
  steps.push_back("second");
  return std::string("ok");
}

std::expected<int, std::string> unbox(int n) {
  ZELK_TRY(auto box, boxed(n));  // move-only value
  return *box + 1;
}

std::expected<int, std::string> assign_existing(int n) {
  std::unique_ptr<int> box;
  // Here the macro assigns into a variable declared earlier instead of declaring one.
  ZELK_TRY(box, boxed(n));
  return *box;
}

// A coroutine cannot use a plain return, so the CO forms exit with co_return of the error.
boost::asio::awaitable<std::expected<int, ParseError>> co_sum(int a, int b, std::vector<std::string>& steps) {
  ZELK_CO_TRY(auto x, number(a));
  steps.push_back("first");
  ZELK_CO_TRY_VOID(check(b >= 0));
  steps.push_back("second");
  co_return x + b;
}

TEST(Try, ValueFormReturnsTheFirstErrorOrTheValue) {
  struct Case {
    const char* name;
    int a, b;
    std::expected<int, ParseError> want;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"both values", 2, 3, 5, {"first", "second"}},
      {"first fails", -1, 3, std::unexpected(ParseError{-1, "negative"}), {}},
      {"second fails", 2, -4, std::unexpected(ParseError{-4, "negative"}), {"first"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    EXPECT_EQ(sum(c.a, c.b, steps), c.want) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

TEST(Try, VoidFormReturnsTheErrorIntoAnotherValueType) {
  struct Case {
    const char* name;
    bool first, second;
    std::expected<std::string, ParseError> want;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"both pass", true, true, std::string("ok"), {"first", "second"}},
      {"first refused", false, true, std::unexpected(ParseError{7, "refused"}), {}},
      {"second refused", true, false, std::unexpected(ParseError{7, "refused"}), {"first"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps;
    EXPECT_EQ(checked(c.first, c.second, steps), c.want) << c.name;
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

TEST(Try, MovesMoveOnlyValuesIntoNewAndExistingVariables) {
  EXPECT_EQ(unbox(41), 42);
  EXPECT_EQ(unbox(0), std::unexpected(std::string("empty box")));
  EXPECT_EQ(assign_existing(9), 9);
  EXPECT_EQ(assign_existing(0), std::unexpected(std::string("empty box")));
}

TEST(Try, CoroutineFormsReturnWithCoReturn) {
  // One thread is enough: run blocks until the coroutine's future is ready, so steps is read only
  // afterwards.
  Runtime runtime(1);
  std::vector<std::string> steps;
  EXPECT_EQ(runtime.run(co_sum(4, 5, steps)), 9);
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));

  steps.clear();
  EXPECT_EQ(runtime.run(co_sum(-2, 5, steps)), std::unexpected(ParseError{-2, "negative"}));
  EXPECT_TRUE(steps.empty());

  steps.clear();
  // With b = -5, the first try passes and check(false) fails, which gives the fixed {7, refused}
  // after one step.
  EXPECT_EQ(runtime.run(co_sum(4, -5, steps)), std::unexpected(ParseError{7, "refused"}));
  EXPECT_EQ(steps, std::vector<std::string>{"first"});
}

}  // namespace
