// The row of `canvas` in the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_CANVAS_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_CANVAS_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::canvas {

// `canvas` goes to interactive runs outside Slack while canvases are enabled.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::canvas

#endif  // TOLVO_SRC_AGENT_TOOLS_CANVAS_ROWS_H_
