// The run set-up hooks of canvases: the `canvas` tool, made from a run's tool
// context, and the built-in skill `__internal_canvas`.
//
// Called once at start-up by default_run_seams(); the hooks are pure makers,
// safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_CANVAS_SEAMS_H_
#define TOLVO_SRC_RUNNER_CANVAS_SEAMS_H_

#include "src/runner/seams.h"

namespace tolvo::runner {

// Fills `seams.canvas` and answers "__internal_canvas" in `seams.skills.builtin`
// (other names go to the hook that was there before).
void add_canvas_seams(RunSeams& seams);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_CANVAS_SEAMS_H_
