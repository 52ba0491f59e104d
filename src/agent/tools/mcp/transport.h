// MCP tool records shared by the transports, the tool listing and the
// external-server connection. Plain values; thread-compatible.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_

#include <optional>
#include <string>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp {

// One tool of an MCP server.
struct McpToolInfo {
  std::string name;
  std::string description;
  json::OrderedJson input_schema;
  std::optional<json::OrderedJson> output_schema;
};

// One connection to an MCP server, shared read-only between tasks.
class McpToolTransport;

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_
