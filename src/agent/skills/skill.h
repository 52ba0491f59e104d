// One skill of a run: a playbook the model can load, with where it came from.
//
// Plain values, cloned freely; a run shares its list read-only between the
// system prompt and the tools.
#ifndef TOLVO_SRC_AGENT_SKILLS_SKILL_H_
#define TOLVO_SRC_AGENT_SKILLS_SKILL_H_

#include <filesystem>
#include <optional>
#include <string>

namespace tolvo::agent::skills {

struct Skill {
  std::string name;         // a valid skill name, "__internal_…", "mcp_…" or a catalog slug
  std::string description;  // as written, not trimmed
  std::string body;         // the markdown after the front matter, as split
  std::filesystem::path path;  // the SKILL.md path, "internal://…" or "mcp://…"
};

// The folder of a skill that lives on disk (the parent of its SKILL.md); none
// for built-in and MCP skills ("://" in the path, or "internal:" first).
std::optional<std::filesystem::path> skill_disk_root(const std::filesystem::path& path);

}  // namespace tolvo::agent::skills

#endif  // TOLVO_SRC_AGENT_SKILLS_SKILL_H_
