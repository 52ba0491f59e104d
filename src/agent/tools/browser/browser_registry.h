// Registration of the `browser` tool by the agent assembly: the run's in-app
// browser host, if any, is asked for its tools (the answer is only logged;
// the tool takes its actions from the action table) and the tool is built
// over it.
//
// Called on the run's set-up task; the listing is one request to the host.
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_REGISTRY_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_REGISTRY_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/mcp/local_http.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::browser::registry {

// How long set-up waits for the host's listing, as for the desktop host's:
// the listing is only logged, and every turn's start waits on it.
inline constexpr std::chrono::seconds kListToolsLimit{10};

// The `browser` tool over `host` as one dynamic tool (not yet gated), after
// logging the host's listing (waited for at most `list_limit`): WARN "browser MCP ListTools failed; using
// embedded catalog for skill" (`error`), WARN "browser MCP ListTools returned
// empty; using embedded catalog for skill", or INFO "registered browser MCP
// dispatcher" (`catalog`, `host_tools`). Without a host the error
// "no browser MCP transport: local host not found (BROWSER_MCP_* or
// ~/.tolvo/browser-mcp.json)".
boost::asio::awaitable<Result<std::shared_ptr<llm::Tool>>> load_browser_mcp_surface(
    std::optional<mcp::LocalHttpMcpTransport> host, bool images_allowed, std::optional<std::filesystem::path> project_dir,
    paths::UserDirs dirs, std::chrono::steady_clock::duration list_limit = kListToolsLimit);

}  // namespace tolvo::agent::tools::browser::registry

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_REGISTRY_H_
