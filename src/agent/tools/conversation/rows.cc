/*
 * Supplies the tool-table row that registers `ask`, whose factory builds a gated tool from the
 * run's context with the question limit already fixed.
 */
#include "src/agent/tools/conversation/rows.h"

#include "src/agent/tools/conversation/ask.h"

namespace tolvo::agent::tools::conversation {
namespace {

uint64_t ask_question_limit(const RunToolContext& c) { return c.onboarding ? 1 : 5; }

ToolFactory make_ask(const RunToolContext& c) {
  return gated(AskTool(c.client, c.session_id, c.assistant_message_id, c.user_message_id, ask_question_limit(c),
                       c.state_root));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {AskTool::kName, {.section = kRun, .order = 10, .onboarding_rank = 1}, interactive_runs, make_ask, nullptr},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole program.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::conversation
