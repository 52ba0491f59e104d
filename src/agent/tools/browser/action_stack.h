// Action stacks: what the desktop and browser tools (`computer`, `browser`,
// `chrome`) share about a call that names one action or an ordered list of
// up to kMaxStackSteps actions.
//
//   Result<DispatchArgs> parsed = parse_dispatch_args(text, "computer");
//   // a Single runs the tool's one action directly;
//   // a Stack runs through run_stack and renders with to_tool_text:
//   StepFn step = [&](size_t index, std::string action, json::OrderedJson args) -> awaitable<...> {...};
//   StackOutcome outcome = co_await run_stack(stack.shared, std::move(stack.steps), std::move(step));
//   std::string text = outcome.to_tool_text();
//
// Argument maps are JSON objects that keep insertion order: merged arguments
// travel to the hosts in that order. Parse errors are plain texts prefixed
// with the tool's name (except the "args must be an object" text).
//
// Parsing, merging and rendering are pure; rendering stores screenshots in
// the tool-media store (blocking file writes). run_stack runs in the calling
// task and awaits each step before the next begins; it holds no lock.
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_ACTION_STACK_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_ACTION_STACK_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::browser::action_stack {

// Most steps one stack may hold.
inline constexpr size_t kMaxStackSteps = 20;

// Set on the `result` of a step whose screenshot a later one superseded.
inline constexpr std::string_view kImageSuperseded = "superseded by a later screenshot in this stack";

// One step of a stack.
struct StackStep {
  std::string action;      // trimmed, never empty
  json::OrderedJson args;  // an object: the step's flat fields merged with its `args`
};

// A call that names one action.
struct Single {
  std::string action;      // trimmed, never empty
  json::OrderedJson args;  // an object
};

// A call that names an ordered list of actions.
struct Stack {
  json::OrderedJson shared;      // an object: defaults merged under every step
  std::vector<StackStep> steps;  // 1 to kMaxStackSteps
};

using DispatchArgs = std::variant<Single, Stack>;

// The record of one executed step.
struct StepResult {
  std::string action;
  std::optional<std::string> output;  // when it succeeded
  std::optional<std::string> error;   // "actions[{i}] ({action}): {text}" when it failed
  size_t index = 0;
  bool ok = false;
};

// The outcome of a stack: results of steps 0..k in order. When `stopped`,
// the last result is the failed step and `failed_index` its index.
struct StackOutcome {
  std::optional<size_t> failed_index;
  std::vector<StepResult> results;
  bool stopped = false;

  // The tool output: {"results": [...], "stopped", "failed_index"} as compact
  // JSON, or a hybrid output carrying at most the stack's last two
  // screenshots (earlier ones are dropped and their results marked).
  std::string to_tool_text() const;
};

// The step a tool runs: its zero-based position, action and merged
// arguments; an output text or a tool error.
using StepFn = std::function<boost::asio::awaitable<ToolResult<std::string>>(size_t index, std::string action,
                                                                              json::OrderedJson args)>;

// The call's argument text read as one action or a stack; an error text
// otherwise (prefixed "{tool}: " except for a bad `args`).
Result<DispatchArgs> parse_dispatch_args(std::string_view text, std::string_view tool);

// `base`'s entries, then `overlay`'s: an existing key is replaced in place,
// a new one appended. A non-object operand contributes nothing.
json::OrderedJson merge_args(const json::OrderedJson& base, const json::OrderedJson& overlay);

// Null becomes {}, an object stays; else "args must be an object, got {}".
Result<json::OrderedJson> normalize_args(const json::OrderedJson& value);

// Every entry of an object except `action`, `actions` and `args`, in order.
json::OrderedJson collect_flat_fields(const json::OrderedJson& object);

// Runs the steps one after another with `shared` merged under each step's
// arguments, stopping at the first failure.
boost::asio::awaitable<StackOutcome> run_stack(json::OrderedJson shared, std::vector<StackStep> steps, StepFn step);

// True when `text` holds the paused or the denied marker.
bool carries_pause_or_deny(std::string_view text);

// True when the outcome stopped and a result's error carries either marker:
// the tool then fails with the rendered text.
bool outcome_pauses_or_denies(const StackOutcome& outcome);

}  // namespace tolvo::agent::tools::browser::action_stack

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_ACTION_STACK_H_
