/*
 * Connects the run's hooks to the integration action functions and turns a connected MCP server
 * into a callable for its tools. The two catalog hooks capture nothing and pass their arguments
 * straight through.
 */
#include "src/runner/integration_seams.h"

#include <utility>

#include "src/agent/tools/integrations/actions.h"
#include "src/agent/tools/mcp/transport.h"

namespace tolvo::runner {

agent::tools::McpCall transport_caller(const ConnectedMcpServer& server) {
  std::shared_ptr<const agent::tools::mcp::McpToolTransport> transport = server.transport;
  // A server without a transport gives an empty caller. Otherwise the lambda shares ownership of
  // the transport, so it stays usable after the server record is gone.
  if (!transport) return {};
  return [transport](std::string name, json::OrderedJson arguments) {
    return transport->call_tool(std::move(name), std::move(arguments));
  };
}

void add_integration_seams(RunSeams& seams) {
  namespace actions = agent::tools::integrations::actions;
  seams.aggregate_actions = [](const std::vector<proto::Connection>& connections, const ActionCatalog& fetched) {
    return actions::aggregate_actions(connections, fetched);
  };
  seams.mcp_tool_actions = [](std::string_view provider,
                              const std::vector<agent::tools::mcp::McpToolInfo>& list) {
    return actions::mcp_tool_actions(provider, list);
  };
}

}  // namespace tolvo::runner
