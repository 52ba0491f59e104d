// Which tools answer with screenshots, so that their results are shown to a
// vision model and compacted as media. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_VISION_TOOLS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_VISION_TOOLS_H_

#include <string_view>

namespace tolvo::agent::tools::mcp::vision_tools {

// True when `name`, trimmed, names a tool whose results are screenshots.
bool is_vision_required_tool(std::string_view name);

}  // namespace tolvo::agent::tools::mcp::vision_tools

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_VISION_TOOLS_H_
