// The client of the desktop application's desktop-automation host, as the
// MCP tool transport sees it: a listing and one desktop action end to end.
// The desktop tools provide the implementation.
//
// Thread safety: implementations take any number of concurrent calls.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tools/mcp/tool_info.h"

namespace tolvo::agent::tools::mcp {

class ComputerHttpMcpTransport {
 public:
  virtual ~ComputerHttpMcpTransport() = default;

  // The host's allowed tools, prefixed and steered, or an error text.
  virtual boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools() const = 0;

  // One action under `name` exactly as the model gave it (a "computer_"
  // prefix included): output text and error flag, or an error text.
  virtual boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                                 json::OrderedJson arguments) const = 0;
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_
