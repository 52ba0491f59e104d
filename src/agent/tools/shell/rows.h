// The row of `bash` in the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_SHELL_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_SHELL_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::shell {

// `bash` goes to runs with a sandbox, working in their root; the agent build
// makes it itself (Section::kFiles), and not for a run of the file tools only.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::shell

#endif  // TOLVO_SRC_AGENT_TOOLS_SHELL_ROWS_H_
