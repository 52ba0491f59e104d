// The rows of `read`, `write`, `edit`, `grep`, `find_files` and `list_dir` in
// the tool table (see ../table.h).
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::files {

// The file tools go to every run, over its working root and host folders;
// the agent build makes them itself (Section::kFiles). `write` and `edit`
// change the project.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_ROWS_H_
