// Readers of the `todo` tool's checklist: the list of one call's arguments,
// rendered for a summary, and its steps not started yet.
//
// Both read the arguments as sent, without the tool's own checks (item count,
// blank contents, statuses). Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TODO_H_
#define TOLVO_SRC_AGENT_TODO_H_

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolvo::agent::todo {

inline constexpr const char* kToolName = "todo";

struct TodoItem {
  std::string content;
  std::string status;  // "pending", "in_progress", "completed"; compared exactly
};

struct TodoArgs {
  std::vector<TodoItem> todos;
};

// `args` read as the tool's arguments (an object, or an array by position);
// fails with "missing field `x`" or a type error naming the field.
Result<TodoArgs> parse_args(const nlohmann::json& args);

// Every item as "- [x] content" ("[~]" in progress, "[ ]" otherwise), joined
// by line feeds; none when `args` does not parse, the list is empty or every
// item is "completed".
std::optional<std::string> open_checklist(const nlohmann::json& args);

// The trimmed contents of the items whose status is exactly "pending", in
// order; empty when `args` does not parse.
std::vector<std::string> pending_items(const nlohmann::json& args);

}  // namespace tolvo::agent::todo

#endif  // TOLVO_SRC_AGENT_TODO_H_
