// The `browser` surface's failure when no in-app browser host is configured:
// the registry's answer without a host, and the agent build's when it has no
// browser factory at all.
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_NO_HOST_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_NO_HOST_H_

namespace tolvo::agent::tools::browser {

inline constexpr const char* kNoBrowserHost =
    "no browser MCP transport: local host not found (BROWSER_MCP_* or ~/.tolvo/browser-mcp.json)";

}  // namespace tolvo::agent::tools::browser

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_NO_HOST_H_
