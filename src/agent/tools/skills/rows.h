// The row of the run's `load_skill` in the tool table (see ../table.h), and
// what it takes beyond the context. `search_skills` and the default
// `load_skill` of a build without a run are the agent build's own.
#ifndef TOLVO_SRC_AGENT_TOOLS_SKILLS_ROWS_H_
#define TOLVO_SRC_AGENT_TOOLS_SKILLS_ROWS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "src/agent/tools/mcp/skills.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::skills {

// The run's skills as its `load_skill` serves them.
struct SkillParts {
  SharedSkills skills;
  std::shared_ptr<LoadedSkills> loaded;  // the tool adds to it
  std::filesystem::path cache_dir;
  std::map<std::string, std::string> catalog_versions;
  std::shared_ptr<const mcp::skills::McpSkillSources> skill_sources;
};

// `load_skill` goes to interactive runs once their skills are known: markers
// under the turn's message, the catalog cache and versions, the session's
// project, the MCP skills and the run's sandbox.
std::span<const ToolRow> rows();

}  // namespace tolvo::agent::tools::skills

#endif  // TOLVO_SRC_AGENT_TOOLS_SKILLS_ROWS_H_
