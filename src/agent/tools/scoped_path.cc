#include "src/agent/tools/scoped_path.h"

#include "src/project_fs/scoping.h"

namespace tolvo::agent::tools {

ToolResult<std::filesystem::path> scoped_tool_path(const std::filesystem::path& root, std::string_view text) {
  Result<std::filesystem::path> path = project_fs::scoping::normalize_scoped_path(root, text);
  if (!path) return std::unexpected(ToolError::msg(path.error().message()));
  if (Status within = project_fs::scoping::ensure_within_root(root, *path); !within) {
    return std::unexpected(ToolError::msg(within.error().message()));
  }
  return std::move(*path);
}

}  // namespace tolvo::agent::tools
