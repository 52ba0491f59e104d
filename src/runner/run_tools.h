// The tool set-up of one run: the session kind's gate on the connections
// set-up, the external MCP servers connected (through the MCP seam), the
// action catalog grown by one provider per usable server, and what the tool
// table's rows read of the run. The rows choose the built-in skills of the
// run's tools (run_skills.h); the tools themselves are made once the run's
// skills and model are known (run_agent.h).
//
// Called by run_session on the run's task after the run scope is fixed.
#ifndef TOLVO_SRC_RUNNER_RUN_TOOLS_H_
#define TOLVO_SRC_RUNNER_RUN_TOOLS_H_

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/agent/tools/table.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_scope.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

struct RunTools {
  std::optional<RunToolSetup> setup;             // interactive runs with a connections set-up
  std::shared_ptr<const ActionCatalog> actions;  // the set-up's; absent without one
  std::shared_ptr<const ActionCatalog> catalog;  // plus the MCP providers; absent when empty
  ExternalMcp external_mcp;
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
  bool no_connections_setup = false;  // interactive, but no connections set-up
  // What the rows of the tool table read of this run; the run's skills and
  // what its children share are added once known (run_agent.h).
  agent::tools::RunToolContext context;
};

boost::asio::awaitable<RunTools> resolve_run_tools(AgentRunner& runner, std::optional<RunToolSetup> setup,
                                                   const SessionTurn& turn, const RunScope& scope, RunKind kind);

// Builds, and drops, each tool that the rows offer a plain interactive run
// (the file tools among them): what a tool keeps for the whole process (its
// fixed schema) is then made before the first run. Calls nothing; any thread.
void prepare_run_tools(const AgentRunner& runner);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_TOOLS_H_
