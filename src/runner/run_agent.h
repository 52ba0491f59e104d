// The agent of one run: the decisions that make one run differ from another
// (tools and hooks by session kind, project, onboarding and connections; the
// turn limit; the flow and onboarding roles; the per-session prompt context)
// turned into build options and handed to the agent build.
//
// Called by run_session on the run's task, after the tools, skills and model
// are ready. Fails only when a built-in prompt template is defective.
#ifndef TOLVO_SRC_RUNNER_RUN_AGENT_H_
#define TOLVO_SRC_RUNNER_RUN_AGENT_H_

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/agent.h"
#include "src/agent/build/build.h"
#include "src/runner/agent_runner.h"
#include "src/runner/model.h"
#include "src/runner/run_scope.h"
#include "src/runner/run_skills.h"
#include "src/runner/run_tools.h"

namespace tolvo::runner {

// The run's turn limit: for a flow run the configured count capped at 40,
// else 25; otherwise the count, else 100.
uint64_t run_turn_limit(const Config& config, RunKind kind);

// The build options of the run (exposed for tests), and the prompt context
// text: the location line, and for interactive runs the project
// instructions and the saved-skills block.
struct RunBuild {
  agent::build::AgentBuild build;
  std::string context;
};
RunBuild run_build_options(AgentRunner& runner, RunTools tools, const SessionTurn& turn, const ResolvedModel& model,
                           const RunScope& scope, const RunSkills& skills, RunKind kind);

boost::asio::awaitable<Result<llm::Agent>> build_run_agent(AgentRunner& runner, RunTools tools,
                                                           const SessionTurn& turn, const ResolvedModel& model,
                                                           const RunScope& scope, const RunSkills& skills,
                                                           RunKind kind);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_AGENT_H_
