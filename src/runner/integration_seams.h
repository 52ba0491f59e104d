// The run set-up hooks of the integration layer: the action catalog
// (aggregate_actions, mcp_tool_actions), and how a run's tools call a tool
// of a connected MCP server.
//
// Called once at start-up by default_run_seams(); the hooks it installs are
// pure, safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_
#define TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_

#include "src/agent/tools/table.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

// tools/call over the server's transport.
agent::tools::McpCall transport_caller(const ConnectedMcpServer& server);

// Fills the catalog hooks of `seams`.
void add_integration_seams(RunSeams& seams);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_
