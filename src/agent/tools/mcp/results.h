// Readers of the MCP results every transport shares (stdio, local and
// remote HTTP): the tools of a `tools/list` answer and the text and error
// flag of a `tools/call` answer. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_RESULTS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_RESULTS_H_

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/tools/mcp/tool_info.h"

namespace tolvo::agent::tools::mcp::results {

// The tools of `tools/list` entries: each object with a string "name", in
// order ("inputSchema" default {"type":"object","properties":{}}). The schemas
// are moved out of `entries`. Never fails.
std::vector<McpToolInfo> parse_tools_list(std::span<json::OrderedJson> entries);

// A `tools/call` result as output text and error flag ("isError" true): the
// content's text, else the whole result as compact JSON. Never fails.
std::pair<std::string, bool> parse_tool_call_result(const json::OrderedJson& result);

}  // namespace tolvo::agent::tools::mcp::results

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_RESULTS_H_
