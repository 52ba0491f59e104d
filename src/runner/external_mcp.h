// The run's external MCP servers: every configuration connected at once,
// then sorted in configuration order into usable servers ("mcp_" and the
// sanitized name, tools sorted and unique), servers left out with the
// reason the model is shown, and the skills of the servers that connected
// (a guide skill per server name, then the skills it serves, registered in
// the run's MCP skill sources). Fills RunSeams::connect_external_mcp.
//
// Thread safety: any number of runs may call it at once.
#ifndef TOLVO_SRC_RUNNER_EXTERNAL_MCP_H_
#define TOLVO_SRC_RUNNER_EXTERNAL_MCP_H_

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/agent/tools/mcp/external.h"
#include "src/agent/tools/mcp/fetch.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

// Fetches every server of `servers` side by side on `ex`, where the
// connections live on (a cached remote one serves later runs), with the
// host's settings (fetch_server), and sorts the outcomes (sort_external_mcp).
boost::asio::awaitable<ExternalMcp> connect_external_mcp(boost::asio::any_io_executor ex,
                                                         std::vector<agent::tools::mcp::McpServerConfig> servers,
                                                         config::Settings host);

// Sorts `fetched` (one outcome per configuration, in its order): nothing
// fetched is "could not connect", a failed tool listing "could not list its
// tools", a name already taken by a listed server "its name clashes with
// another server"; the rest are de-duplicated and kept when any tool is left.
// The skills of every server that connected, a failed tool listing
// included, are registered; a skill name is taken once in the run.
ExternalMcp sort_external_mcp(const std::vector<agent::tools::mcp::McpServerConfig>& servers,
                              std::vector<std::optional<agent::tools::mcp::FetchedServer>> fetched);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_EXTERNAL_MCP_H_
