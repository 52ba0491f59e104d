// The row of `chrome` in the tool table (see ../table.h). The `browser` tool
// is the agent build's own: it needs the in-app browser host at build time.
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::browser {

// `chrome` goes to interactive runs whose session asks for the browser
// extension.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::browser

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_ROWS_H_
