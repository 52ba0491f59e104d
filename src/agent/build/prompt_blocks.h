// The run-specific blocks that the runner joins into the system prompt's
// context text: where the agent works, the project's instructions, and the
// skills the workspace's members saved.
//
// Each returns the empty string when it has nothing to say. Thread-safe;
// project_instructions may block on reading one file.
#ifndef TOLVO_SRC_AGENT_BUILD_PROMPT_BLOCKS_H_
#define TOLVO_SRC_AGENT_BUILD_PROMPT_BLOCKS_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::agent::build::prompt {

// Instructions longer than this many characters are cut.
inline constexpr size_t kMaxInstructionChars = 10000;
// Saved skills listed at most.
inline constexpr size_t kMaxLearnedSkills = 30;

// "You are working in the project "NAME" (project id ID)." (or the short form
// without a name), plus " This chat is its agent thread T." when a thread is
// given; empty without a project id. Arguments are trimmed.
std::string location_line(std::string_view project_name, std::string_view project_id, std::string_view thread_id);

// The "# Project instructions" block from the settings text, or, when that is
// blank and `repo_root` is given, from the repository's AGENTS.md. The file
// is read only when it is a regular file inside the root (a link out of the
// repository counts as unreadable); unreadable or ill-formed UTF-8 counts as
// empty. Cut at kMaxInstructionChars characters with a note.
std::string project_instructions(std::string_view settings_text,
                                 const std::optional<std::filesystem::path>& repo_root);

struct LearnedSkill {
  std::string name;
  std::string description;
};

// The "# Skills your team saved" block listing the first kMaxLearnedSkills.
std::string learned_skills_block(const std::vector<LearnedSkill>& skills);

}  // namespace tolvo::agent::build::prompt

#endif  // TOLVO_SRC_AGENT_BUILD_PROMPT_BLOCKS_H_
