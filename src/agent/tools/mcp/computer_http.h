// The client of the desktop application's desktop-automation host, as the
// MCP tool transport holds it: see computer_http/transport.h.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_

#include "src/agent/tools/mcp/computer_http/transport.h"

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_H_
