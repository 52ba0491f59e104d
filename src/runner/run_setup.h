// The concurrent set-up of a run: the model information, the run's file
// system, the connections set-up for run_tool (connections, the actions of
// their providers, the project's MCP servers) and the skill catalog, awaited
// together on the run's task. Nothing is cancelled when one branch fails;
// each result goes to the phase that consumes it.
//
// Called by run_session; every call goes through the client's own time-outs,
// retries and token refresh.
#ifndef TOLVO_SRC_RUNNER_RUN_SETUP_H_
#define TOLVO_SRC_RUNNER_RUN_SETUP_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/agent/trace.h"
#include "src/project_fs/project_fs.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_fs.h"
#include "src/runner/seams.h"

namespace tolvo::runner {

struct SetupResults {
  Result<proto::GetModelInfoResponse> model_info;
  Result<std::optional<project_fs::SessionFsContext>> fs_context;
  std::optional<RunToolSetup> tool_setup;
  Result<proto::ListSkillsResponse> skills;
};

// Runs the four branches side by side, each in its "setup" span
// ("resolve_model", "init_fs", "connections" when it runs, "list_skills").
boost::asio::awaitable<SetupResults> run_setup(AgentRunner& runner, const SessionTurn& turn,
                                               std::string model_name, RunKind kind, FailRun fail_run);

// The connections set-up of an interactive run; none for other kinds (no
// call, no span) or when GetConnections fails. Never fails.
boost::asio::awaitable<std::optional<RunToolSetup>> prepare_run_tool(AgentRunner& runner,
                                                                     agent::trace::RunTrace trace,
                                                                     bool interactive, std::string session_id,
                                                                     std::optional<std::string> project_id,
                                                                     std::string user_id);

// "{provider}={count}" per provider of `catalog`, sorted bytewise, joined by ",".
std::string provider_action_counts(const ActionCatalog& catalog);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_SETUP_H_
