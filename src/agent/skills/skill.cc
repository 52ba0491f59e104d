/*
 * Separates skills on disk from built-in and MCP ones by the path text alone, without touching the
 * disk.
 */
#include "src/agent/skills/skill.h"

#include "lib/base/utf8.h"

namespace tolvo::agent::skills {

std::optional<std::filesystem::path> skill_disk_root(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Invalid UTF-8 is checked as empty text, so it matches neither marker and counts as a disk
  // path.
  const std::string checked = utf8::is_valid(text) ? text : std::string();
  if (checked.find("://") != std::string::npos || checked.starts_with("internal:")) return std::nullopt;
  if (!path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace tolvo::agent::skills
