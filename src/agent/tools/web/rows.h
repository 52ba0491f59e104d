// The rows of `webfetch`, `websearch`, `generate_image` and `git_project` in
// the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::web {

// The web and image services go to every run; `git_project` to interactive
// runs in a git project.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_ROWS_H_
