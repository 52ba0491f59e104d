// The one way a tool turns the model's path text into a path inside the
// session's working copy, with the messages the model reads on refusal, and
// the one way a walking tool shows the paths it found.
//
// Blocks on file-system queries (links are resolved); any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_
#define TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "src/agent/tools/tool_error.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools {

// `text` resolved against `root`: normalised (no escape, no host path of
// `dirs`: "~" is dirs.home, paths under dirs.workspace_root are refused) and
// checked for links that lead out of the root. A refusal is Msg with the
// reason. Opening the path later must still go through beneath::Root
// (src/paths/beneath.h): the tree can change after this check.
ToolResult<std::filesystem::path> scoped_tool_path(const std::filesystem::path& root, std::string_view text,
                                                   const paths::UserDirs& dirs);

// A search directory as the tools that walk it show its entries: `display` is
// its form relative to the root (scoping::to_scoped_display, "." for the
// root itself).
struct ShownDir {
  std::string display;

  // The path of an entry found `relative` below the directory ("" for the
  // directory itself), relative to the root, with invalid UTF-8 replaced and
  // control characters escaped: one line of a listing, never the host's path.
  std::string entry(std::string_view relative) const;
};

ShownDir shown_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_SCOPED_PATH_H_
