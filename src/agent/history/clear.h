// Clearing of old tool results: when a conversation nears its context window,
// results of older calls to tools that only read or run something are
// replaced by a one-line placeholder. The call ids cleared once are kept in a
// set, and every later pass with that set clears them again.
//
// Thresholds with the window W: trigger W*60/100, target W*40/100, minimum
// gain W*10/100; the 8 newest results are never cleared for the first time.
// No locking here: callers hold the set's mutex or pass a private copy.
#ifndef TOLVO_SRC_AGENT_HISTORY_CLEAR_H_
#define TOLVO_SRC_AGENT_HISTORY_CLEAR_H_

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "src/agent/history/count.h"

namespace tolvo::agent::history {

// The start of every placeholder (36 bytes): a result starting so is cleared.
inline constexpr std::string_view kClearedPrefix = "[tool result cleared to save context";

// Whether results of the tool `name` may be cleared: a property of the tool
// table's rows (tools::registry::clearable), handed down by the callers.
using ClearableTools = bool (*)(std::string_view name);

struct ClearContext {
  uint64_t window = 0;    // 0: only earlier clears are re-applied
  uint64_t overhead = 0;  // tokens the request carries besides the messages
};

// The placeholder for a call of `name` with JSON `arguments`.
std::string cleared_placeholder(std::string_view name, std::string_view arguments);

// Whether `messages` hold a tool result: a clear pass changes nothing else.
bool has_tool_result(std::span<const llm::Message> messages);

// Re-applies the clears of `cleared` and, with a context over the trigger,
// clears the oldest eligible results down to the target (adding their ids).
// Only results of `clearable` tools are touched; with a null check, none.
// Long texts are counted through `cache` when given; the outcome is the same.
// Messages without a tool result are left without counting them.
void clear_pass(std::vector<llm::Message>& messages, std::set<std::string>& cleared, ClearableTools clearable,
                const std::optional<ClearContext>& context, TokenCounter* cache = nullptr);

// Whether the request's bytes pass 60 % of `window`, so clearing might be due.
bool may_reach_clear_trigger(std::span<const llm::Message> messages, std::string_view tools_json, uint64_t window);

// clear_pass for an outgoing request, skipped without tokenizing while an
// empty set and the request's bytes stay within the trigger.
void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view tools_json, uint64_t window,
                                ClearableTools clearable, std::set<std::string>& cleared,
                                TokenCounter* cache = nullptr);

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_CLEAR_H_
