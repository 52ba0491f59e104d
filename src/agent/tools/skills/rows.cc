/*
 * Builds a run's `load_skill` from the run context and offers it as a table row; make_load_skill
 * dereferences c.skills, so it needs with_skills to have held first.
 */
#include "src/agent/tools/skills/rows.h"

namespace tolvo::agent::tools::skills {
namespace {

bool with_skills(const RunToolContext& c) { return c.interactive && c.skills != nullptr; }

ToolFactory make_load_skill(const RunToolContext& c) {
  const SkillParts& l = *c.skills;
  LoadSkillTool tool =
      LoadSkillTool::with_persistence(l.skills, l.loaded, c.client, c.session_id, c.assistant_message_id)
          .with_catalog_versions({l.catalog_versions.begin(), l.catalog_versions.end()});
  std::optional<std::string> project_id = c.project_id;
  // An empty project id counts as none: with_project_context then gets nullopt, just as when the
  // context carries no id.
  if (project_id && project_id->empty()) project_id.reset();
  tool = std::move(tool).with_project_context(std::move(project_id), c.session_id);
  tool.builtin_skills_dir = l.cache_dir;
  tool.mcp_skills = l.skill_sources;
  if (c.sandbox) tool.sandbox = *c.sandbox;
  return gated(std::move(tool));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {LoadSkillTool::kName, {.section = kSkills, .order = 10, .children = kReadingChildren | kWritingChildren},
     with_skills, make_load_skill, nullptr},
};

}  // namespace

std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::skills
