// The JSON contents of the tool_call and tool_result history rows.
//
// Readers take an object (unknown keys ignored; a repeated key fails with
// "duplicate field `x`", a missing one with "missing field `x`") or an array
// holding the values by position (trailing optional values may be left out).
// Writers give compact JSON with the keys in field order. Pure; thread-safe.
#ifndef TOLVO_SRC_AGENT_HISTORY_PERSISTED_H_
#define TOLVO_SRC_AGENT_HISTORY_PERSISTED_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolvo::agent::history {

struct PersistedToolCall {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json arguments;  // null when absent
};

struct PersistedToolResult {
  std::string tool_call_id;
  std::string status;  // "paused", "completed", ...; empty when absent
  std::string output;  // empty when absent
};

Result<PersistedToolCall> read_tool_call(std::string_view content);
Result<PersistedToolResult> read_tool_result(std::string_view content);

std::string write_tool_call(const PersistedToolCall& call);
std::string write_tool_result(const PersistedToolResult& result);

// `tool_call_id` and `output` of a tool_result row; none when it does not parse.
std::optional<std::pair<std::string, std::string>> parse_persisted_tool_result(std::string_view content);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_PERSISTED_H_
