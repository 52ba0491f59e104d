// Skills as the model sees them: the skills block after the system prompt and
// the envelope of a loaded skill.
//
// Pure functions apart from reading the skill's folder; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_RENDER_H_
#define TOLVO_SRC_AGENT_SKILLS_RENDER_H_

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/skills/skill.h"

namespace tolvo::agent::skills::render {

// "&", "<" and ">" as entities, in that order.
std::string xml_escape(std::string_view text);

// The block appended to the system prompt: empty, the catalog hint, or the
// <available_skills> list of non-catalog, non-"mcp_" skills.
std::string render_skills_block(std::span<const Skill> skills);

// <skill name="…" [version="…"]> with the trimmed body, and, with a folder,
// its license, allowed tools, location and up to 40 resource files; "</skill>".
std::string format_skill_wrapper(std::string_view name, std::string_view version, std::string_view body,
                                 const std::optional<std::filesystem::path>& folder);

struct Resources {
  std::vector<std::string> paths;  // relative, "/"-separated, sorted bytewise
  bool truncated = false;
};

// The bounds of one walk: folders below the top, and entries looked at.
inline constexpr size_t kMaxWalkDepth = 16;
inline constexpr size_t kMaxWalkEntries = 10000;

// The files below `folder` (see walk_skill_files), sorted, at most `limit`;
// truncated also when the walk stopped at a bound.
Resources list_skill_resources(const std::filesystem::path& folder, size_t limit);

// Appends the relative paths of the files below `dir`, skipping hidden names,
// the top-level SKILL.md and "evals" folder, and "schemas" under an "office"
// folder. Links are followed, but each folder (by device and inode) is walked
// once, so links that loop list every file once; a bound of kMaxWalkDepth
// levels and kMaxWalkEntries entries ends the walk early. False when a bound
// left something out.
bool walk_skill_files(const std::filesystem::path& dir, const std::filesystem::path& prefix,
                      std::vector<std::string>& out);

}  // namespace tolvo::agent::skills::render

#endif  // TOLVO_SRC_AGENT_SKILLS_RENDER_H_
