// The run set-up hooks of the integration layer: the action catalog
// (aggregate_actions, mcp_tool_actions), run_tool, tool_search and the two
// connector tools, made from a run's tool context.
//
// Called once at start-up by default_run_seams(); the hooks it installs are
// pure makers, safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_
#define TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_

#include <functional>

#include "src/agent/tools/actions/run_tool.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

// How run_tool calls a tool of a connected server.
using McpCallerMaker = std::function<agent::tools::actions::McpToolCaller(const ConnectedMcpServer&)>;

// tools/call over the server's transport.
agent::tools::actions::McpToolCaller transport_caller(const ConnectedMcpServer& server);

// Fills the integration hooks of `seams`; run_tool reaches the run's servers
// through `mcp_caller`.
void add_integration_seams(RunSeams& seams, McpCallerMaker mcp_caller = transport_caller);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_INTEGRATION_SEAMS_H_
