// The rows of the workspace tools in the tool table (see ../table.h):
// `workspace`, `search_memory`, `project_chat`, `channels`, `schedules`,
// `flows`, `get_trigger_schema`, the proposal tools and
// `save_project_instructions`.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_ROWS_H_

#include <span>

#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::workspace {

// All go to interactive runs only: `project_chat` in a project, `schedules`
// in a session with a project id, `channels` outside Slack,
// `get_trigger_schema` with integration providers in the connections set-up,
// the proposal tools to unscheduled runs of a user message
// (`update_project_instructions` only in a project), and
// `save_project_instructions` with them in an onboarding session.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_ROWS_H_
