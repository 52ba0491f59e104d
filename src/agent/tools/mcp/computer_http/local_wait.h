// The desktop `wait` tool, answered without the host: its listing entry and
// its call, which polls a window until it settles when the call names one,
// else sleeps on the transport's clock. Budgets are clamped to 0.05-8 s.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_LOCAL_WAIT_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_LOCAL_WAIT_H_

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tools/mcp/tool_info.h"

namespace tolvo::agent::tools::mcp {
class ComputerHttpMcpTransport;
}

namespace tolvo::agent::tools::mcp::computer_http::local_wait {

// The tool as listed to the model, under the catalog's prefix.
McpToolInfo tool();

// One call's output and error flag: a stability record when the call names
// a window, else the fixed sleep's note.
boost::asio::awaitable<Result<std::pair<std::string, bool>>> answer(const ComputerHttpMcpTransport& transport,
                                                                     const json::OrderedJson& arguments);

}  // namespace tolvo::agent::tools::mcp::computer_http::local_wait

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_LOCAL_WAIT_H_
