// One tool of an MCP server, as the transports, the tool listing and the
// external-server connection pass it on. A plain value; thread-compatible.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_TOOL_INFO_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_TOOL_INFO_H_

#include <optional>
#include <string>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp {

struct McpToolInfo {
  std::string name;
  std::string description;
  json::OrderedJson input_schema;
  std::optional<json::OrderedJson> output_schema;
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_TOOL_INFO_H_
