// The one way a tool turns the model's path text into a path inside the
// session's working copy, with the messages the model reads on refusal.
//
// Blocks on file-system queries (links are resolved); any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_
#define TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_

#include <filesystem>
#include <string_view>

#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools {

// `text` resolved against `root`: normalised (no escape, no host path) and
// checked for links that lead out of the root. A refusal is Msg with the
// reason. Opening the path later must still go through beneath::Root
// (src/project_fs/beneath.h): the tree can change after this check.
ToolResult<std::filesystem::path> scoped_tool_path(const std::filesystem::path& root, std::string_view text);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_
