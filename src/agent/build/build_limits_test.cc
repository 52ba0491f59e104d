/*
 * Pins the limit arithmetic at both ends of its range and the order in which build, settings and
 * default values apply.
 */
#include "src/agent/build/build_limits.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvo::agent::build {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(TurnLimits, Table) {
  struct Case {
    // For n = 30 the run gets 32 requests and the report starts at turn 31. The rows near kMax
    // cover both additions: kMax - 2 still fits exactly, while kMax - 1 saturates.
    uint64_t n, max_turns, final_turn;
  } cases[] = {
      {0, 2, kMax}, {1, 3, kMax}, {2, 4, 3}, {30, 32, 31}, {100, 102, 101},
      {kMax - 2, kMax, kMax - 1}, {kMax - 1, kMax, kMax}, {kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    TurnLimits got = turn_limits(c.n);
    EXPECT_EQ(got.max_turns, c.max_turns) << c.n;
    EXPECT_EQ(got.final_turn, c.final_turn) << c.n;
  }
}

TEST(MaxOutputTokens, BuildThenSettingsThenDefault) {
  EXPECT_EQ(max_output_tokens(100, 200), 100u);
  EXPECT_EQ(max_output_tokens(std::nullopt, 200), 200u);
  EXPECT_EQ(max_output_tokens(std::nullopt, std::nullopt), 32768u);
}

TEST(Temperature, ClampedWithNaNPassing) {
  struct Case {
    std::optional<double> build, settings, expected;
  } cases[] = {
      {3.5, {}, 2.0}, {-0.2, {}, 0.0}, {0.7, {}, 0.7}, {{}, 2.5, 2.0}, {0.1, 1.5, 0.1}, {{}, {}, {}},
  };
  // Compares whole optionals, so the last row also requires an empty result.
  for (const Case& c : cases) EXPECT_EQ(temperature(c.build, c.settings), c.expected);
  // NaN is unequal to itself, so it can't be a table row.
  std::optional<double> nan = temperature(std::nan(""), {});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace tolvo::agent::build
