// The row of `ask` in the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::conversation {

// `ask` goes to interactive runs, with one question for an onboarding
// session and five otherwise.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::conversation

#endif  // TOLVO_SRC_AGENT_TOOLS_CONVERSATION_ROWS_H_
