/*
 * Each hook builds its tool from the run's context at once and wraps it in a factory, so the tool
 * exists before the gate that guards it is known; calling the factory joins the two. Ids, the
 * question limit and the workspace root are read when a hook runs, not when add_conversation_seams
 * installs it.
 */
#include "src/runner/conversation_seams.h"

#include <memory>

#include "src/agent/tools/conversation/ask.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/workspace/proposals.h"
#include "src/paths/workspace_root.h"

namespace tolvo::runner {
namespace {

namespace tools = agent::tools;
using agent::build::ToolFactory;

template <class T>
ToolFactory gated(T tool) {
  // The captured tool is passed on without being moved from, so one factory can be called again
  // with another gate.
  return [tool = std::move(tool)](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
    return std::make_shared<tools::Gated<T>>(tool, gate);
  };
}

tools::workspace::ProposalCtx proposal_ctx(const RunToolContext& c) {
  return {c.client, c.turn->session_id, c.turn->assistant_message_id, c.turn->user_message_id,
          paths::default_workspace_root()};
}

}  // namespace

uint64_t ask_question_limit(const SessionTurn& turn) { return turn.session.onboarding ? 1 : 5; }

void add_conversation_seams(RunSeams& seams) {
  seams.ask = [](const RunToolContext& c) {
    return gated(tools::conversation::AskTool(c.client, c.turn->session_id, c.turn->assistant_message_id, c.turn->user_message_id,
                                ask_question_limit(*c.turn), paths::default_workspace_root()));
  };
  seams.proposals = [](const RunToolContext& c) -> std::optional<agent::build::Proposals> {
    const std::optional<std::string>& project = c.turn->session.project_id;
    // A project id that is present but empty counts as no project.
    const bool in_project = project && !project->empty();
    agent::build::Proposals p;
    p.update_project_instructions = gated(tools::workspace::ProjectInstructionsTool(proposal_ctx(c)));
    p.suggest_action = gated(tools::workspace::SuggestActionTool(proposal_ctx(c), in_project));
    p.save_skill = gated(tools::workspace::SaveSkillTool(proposal_ctx(c)));
    return p;
  };
  seams.save_project_instructions = [](const RunToolContext& c) {
    return gated(tools::workspace::SaveProjectInstructionsTool(c.client, c.turn->session_id));
  };
}

}  // namespace tolvo::runner
