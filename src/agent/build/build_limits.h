// The turn, token and temperature settings of an agent build.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_BUILD_BUILD_LIMITS_H_
#define TOLVO_SRC_AGENT_BUILD_BUILD_LIMITS_H_

#include <cstdint>
#include <optional>

namespace tolvo::agent::build {

// Output tokens per model call when neither the build nor the settings say.
inline constexpr uint64_t kDefaultMaxOutputTokens = 32768;

struct TurnLimits {
  uint64_t max_turns;   // model requests of the run, retried ones included
  uint64_t final_turn;  // first turn of the status report; the largest value never comes
};

// For a turn limit of `n`: n + 2 requests (saturating), the status report
// from turn n + 1 when n >= 2, else never.
TurnLimits turn_limits(uint64_t n);

// The build's value, else the settings', else kDefaultMaxOutputTokens.
uint64_t max_output_tokens(std::optional<uint64_t> build, std::optional<uint64_t> settings);

// The build's value, else the settings', clamped to 0..2 (NaN passes);
// nullopt when neither has one.
std::optional<double> temperature(std::optional<double> build, std::optional<double> settings);

}  // namespace tolvo::agent::build

#endif  // TOLVO_SRC_AGENT_BUILD_BUILD_LIMITS_H_
