// The tools of one run: the session kind's gates, the external MCP servers
// connected (through the MCP seam), the action catalog grown by one provider
// per usable server, and the per-run tools of other modules (through their
// makers). Tools that cannot be offered are simply absent; nothing fails.
//
// Called by run_session on the run's task after the run scope is fixed.
#ifndef TOLVO_SRC_RUNNER_RUN_TOOLS_H_
#define TOLVO_SRC_RUNNER_RUN_TOOLS_H_

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/agent/build.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_scope.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

struct RunTools {
  agent::build::ToolFactory run_tool;
  std::shared_ptr<const ActionCatalog> actions;  // the set-up's; absent without one
  std::shared_ptr<const ActionCatalog> catalog;  // plus the MCP providers; absent when empty
  ExternalMcp external_mcp;
  agent::build::ToolFactory tool_search, search_memory, webfetch, websearch, generate_image, ask, search_connectors,
      suggest_connectors, chrome, workspace, schedules, git_project, flows, canvas;
  bool browser_use_enabled = false;
  bool computer_use_enabled = false;
  bool no_connections_setup = false;  // interactive, but no connections set-up
};

boost::asio::awaitable<RunTools> resolve_run_tools(AgentRunner& runner, std::optional<RunToolSetup> setup,
                                                   const SessionTurn& turn, const RunScope& scope, RunKind kind);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_TOOLS_H_
