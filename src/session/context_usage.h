// ContextUsage: a session's cumulative token usage, and its JSON form as the
// workspace manager stores it (the `context_usage` bytes of a session).
//
// The form is exactly {"input_tokens":N,"output_tokens":M}. Reading is strict
// about the two keys (both required, neither twice) and ignores any other key.
// Plain values and pure functions; thread-safe as values are.
#ifndef TOLVO_SRC_SESSION_CONTEXT_USAGE_H_
#define TOLVO_SRC_SESSION_CONTEXT_USAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::session {

struct ContextUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;

  // Adds one run's usage; each counter saturates at the largest value.
  void add(uint64_t input, uint64_t output);

  bool operator==(const ContextUsage&) const = default;
};

// The compact JSON form, keys in the order input_tokens, output_tokens.
std::string to_json(const ContextUsage& usage);

// Reads the JSON form. Fails on text that is not one JSON object, on a missing
// or repeated key, and on a value that is not an integer in 0..2^64-1.
Result<ContextUsage> parse_context_usage(std::string_view json);

// The usage a session starts with: the stored bytes read, or none when they
// are empty or cannot be read.
std::optional<ContextUsage> stored_context_usage(std::string_view json);

}  // namespace tolvo::session

#endif  // TOLVO_SRC_SESSION_CONTEXT_USAGE_H_
