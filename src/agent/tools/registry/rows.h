// The tool table of a run: the rows of every tool family (see ../table.h).
// The runner adds the rows of the layers above the tools (subagents).
#ifndef TOLVO_SRC_AGENT_TOOLS_REGISTRY_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_REGISTRY_ROWS_H_

#include <string_view>
#include <vector>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::registry {

// Every family's rows, family by family; the rows that bring a built-in
// skill come in the order of those skills in the prompt.
std::vector<ToolRow> rows();

// The row of the tool `name` among rows(); null for a name without one.
const ToolRow* find_row(std::string_view name);

// Whether old results of the tool `name` may be cleared near the context
// window: the rows marked `clearable`, the tools the build makes from run
// state that read or look (browser, computer, search_skills), and the names
// search_facts and get_action_schema, which no tool here has. Names compare
// byte for byte.
bool clearable(std::string_view name);

}  // namespace tolvo::agent::tools::registry

#endif  // TOLVO_SRC_AGENT_TOOLS_REGISTRY_ROWS_H_
