/*
 * Turns path text into a checked path under the root, and turns found paths into text for
 * listings.
 */
#include "src/agent/tools/scoped_path.h"

#include "lib/base/escape.h"
#include "lib/base/utf8.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::tools {

ToolResult<std::filesystem::path> scoped_tool_path(const std::filesystem::path& root, std::string_view text,
                                                   const paths::UserDirs& dirs) {
  // The text is normalised first because the link check needs a resolved path; either failure ends
  // the call with its own message.
  Result<std::filesystem::path> path = paths::scoping::normalize_scoped_path(root, text, dirs);
  if (!path) return std::unexpected(ToolError::msg(path.error().message()));
  if (Status within = paths::scoping::ensure_within_root(root, *path); !within) {
    return std::unexpected(ToolError::msg(within.error().message()));
  }
  return std::move(*path);
}

std::string ShownDir::entry(std::string_view relative) const {
  std::string path;
  if (relative.empty()) {
    path = display;
  } else if (display == ".") {
    // Skips the prefix, so "a.cc" in the root shows as "a.cc", not "./a.cc".
    path = utf8::lossy(relative);
  } else {
    path = display + "/" + utf8::lossy(relative);
  }
  // Escaping comes after joining, so it covers the directory part too.
  return utf8::escape_controls(path);
}

ShownDir shown_dir(const std::filesystem::path& root, const std::filesystem::path& dir) {
  return ShownDir{paths::scoping::to_scoped_display(root, dir)};
}

}  // namespace tolvo::agent::tools
