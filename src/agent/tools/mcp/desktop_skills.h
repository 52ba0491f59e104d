// The built-in skills that teach the model the desktop tools:
// `__internal_browser_use` for `browser` (tabs of the app's in-app browser)
// and `__internal_computer_use` for `computer` (native desktop apps). Both
// are SKILL.md documents built into the executable, parsed once; neither
// has a folder on disk.
//
// Thread-safe: the skills are built on first use and never change.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_DESKTOP_SKILLS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_DESKTOP_SKILLS_H_

#include <string_view>

#include "src/agent/skills/skill.h"

namespace tolvo::agent::tools::mcp::desktop_skills {

// The documents as built in.
std::string_view browser_use_markdown();
std::string_view computer_use_markdown();

// The parsed skills (paths "internal://browser_use", "internal://computer_use").
const agent::skills::Skill& browser_use_skill();
const agent::skills::Skill& computer_use_skill();

}  // namespace tolvo::agent::tools::mcp::desktop_skills

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_DESKTOP_SKILLS_H_
