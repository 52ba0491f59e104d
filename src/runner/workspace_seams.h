// The run set-up hooks of the workspace conversation tools: `workspace`,
// `search_memory`, `project_chat` and `channels`, made from a run's tool
// context (the runner decides which runs get which), and the
// `search_memory` maker of child runs.
//
// Called once at start-up by default_run_seams(); the hooks it installs are
// pure makers, safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_WORKSPACE_SEAMS_H_
#define TOLVO_SRC_RUNNER_WORKSPACE_SEAMS_H_

#include "src/runner/seams.h"
#include "src/agent/session_tools.h"

namespace tolvo::runner {

// Fills the workspace, search_memory, project_chat and channels hooks.
void add_workspace_seams(RunSeams& seams);

// search_memory bound to a child run's own session.
agent::session_tools::PerSessionToolMakers::Maker search_memory_maker();

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_WORKSPACE_SEAMS_H_
