/*
 * Resolves the limits and sampling values an agent run works with, using additions that stop at
 * the top of the integer range.
 */
#include "src/agent/build/build_limits.h"

#include <limits>

namespace tolvo::agent::build {

TurnLimits turn_limits(uint64_t n) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compared before adding because unsigned sums wrap: kMax - 1 plus 2 would come out as 0 turns.
  uint64_t max_turns = n > kMax - 2 ? kMax : n + 2;
  // n + 1 overflows only for kMax itself.
  uint64_t final_turn = n < 2 || n == kMax ? kMax : n + 1;
  return {max_turns, final_turn};
}

uint64_t max_output_tokens(std::optional<uint64_t> build, std::optional<uint64_t> settings) {
  if (build) return *build;
  if (settings) return *settings;
  return kDefaultMaxOutputTokens;
}

std::optional<double> temperature(std::optional<double> build, std::optional<double> settings) {
  std::optional<double> t = build ? build : settings;
  if (!t) return std::nullopt;
  // Comparisons with NaN are false, so NaN passes unchanged.
  if (*t < 0.0) return 0.0;
  if (*t > 2.0) return 2.0;
  return t;
}

}  // namespace tolvo::agent::build
