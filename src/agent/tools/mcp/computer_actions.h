// Traits of desktop actions that the pipeline and the `computer` tool
// branch on (fixed name sets of the code, not read from the catalog), and
// the compact argument signature shown per action.
//
// Name tests trim the name and compare exactly. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_ACTIONS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_ACTIONS_H_

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_actions {

// Most keys a signature lists before "…".
inline constexpr size_t kMaxSignatureKeys = 14;

// Actions that change the window: clicks, drag, scroll, typing, keys,
// set_value, invoke_menu and the five mutating browser_* actions.
bool is_mutating_action(std::string_view name);

// Actions that need a driver session started on the host first.
bool needs_auto_session(std::string_view name);

// "pid, window_id, amount?, by?=line|page, element_token?": the visible keys
// of an input schema, required first, each group in byte order; none when
// the schema has no `properties` object.
std::optional<std::string> arg_signature(const json::OrderedJson& schema);

}  // namespace tolvo::agent::tools::mcp::computer_actions

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_ACTIONS_H_
