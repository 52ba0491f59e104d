// The rows of `run_tool`, `tool_search`, `search_connectors` and
// `suggest_connectors` in the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_ACTIONS_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_ACTIONS_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::actions {

// run_tool and tool_search go to interactive runs with a connections set-up
// or a usable MCP server (tool_search only over a catalog with a provider);
// the connector tools to interactive runs with a set-up.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::actions

#endif  // TOLVO_SRC_AGENT_TOOLS_ACTIONS_ROWS_H_
