// The run set-up hooks of the tools of things that outlive a run: flows,
// get_trigger_schema and schedules, made from a run's tool context.
//
// Called once at start-up by default_run_seams(); the hooks it installs are
// pure makers, safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_FLOW_SEAMS_H_
#define TOLVO_SRC_RUNNER_FLOW_SEAMS_H_

#include "src/runner/seams.h"

namespace tolvo::runner {

// Fills the flows, get_trigger_schema and schedules hooks of `seams`. The
// trigger tool's providers are the integration catalog's keys (sorted); it
// is left out when there are none. schedules needs the session's project.
void add_flow_seams(RunSeams& seams);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_FLOW_SEAMS_H_
