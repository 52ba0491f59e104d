// The run set-up hooks of the conversation tools: `ask` (one question per
// card in a project onboarding session, else five), the proposal tools
// (save_skill, update_project_instructions, suggest_action over one
// ProposalCtx of the run) and onboarding's save_project_instructions. The
// runner decides which runs get them; pause checkpoints go under the default
// workspace root.
//
// Called once at start-up by default_run_seams(); the hooks it installs are
// pure makers, safe to call from any run's task.
#ifndef TOLVO_SRC_RUNNER_CONVERSATION_SEAMS_H_
#define TOLVO_SRC_RUNNER_CONVERSATION_SEAMS_H_

#include "src/runner/seams.h"

namespace tolvo::runner {

// The most questions per `ask` card: 1 in a project onboarding session, else 5.
uint64_t ask_question_limit(const SessionTurn& turn);

// Fills the ask, proposals and save_project_instructions hooks of `seams`.
void add_conversation_seams(RunSeams& seams);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_CONVERSATION_SEAMS_H_
