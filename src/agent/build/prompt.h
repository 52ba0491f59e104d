// The system prompt of an agent: the template context of a build, the
// built-in template set (parsed once per process, shared read-only), the
// preamble render, and the skills block and summary appended after it.
//
// Thread-safe: any number of builds may render at once.
#ifndef TOLVO_SRC_AGENT_BUILD_PROMPT_H_
#define TOLVO_SRC_AGENT_BUILD_PROMPT_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/jinja/template.h"
#include "src/agent/build/build.h"
#include "src/agent/skills/skill.h"

namespace tolvo::agent::build::prompt {

inline constexpr const char* kSummaryHeader =
    "\n[Previous conversation summary]\nTreat as background context; prefer the live thread and recent tool results "
    "when they conflict.\n";

// The built-in role prompts (override templates).
std::string_view flow_execution_prompt();
std::string_view project_onboarding_prompt();

// The shared template set, or "prompt template parses" when a built-in
// template does not parse.
Result<const jinja::TemplateSet*> prompts();

// The names of `skills` that are MCP server guides: "mcp_" names whose path
// begins "mcp://" and holds no "#".
std::vector<std::string> mcp_guides(std::span<const skills::Skill> skills);

// The template context of `build`, in key order, without `override`.
// `today` is "%A, %Y-%m-%d"; `cwd` the display form of the working folder.
jinja::Value template_context(const build::AgentBuild& build, const std::vector<std::string>& tool_names,
                              std::span<const skills::Skill> skills, std::string location, std::string today,
                              std::string cwd);

// `override` rendered with `context`, then preamble.j2 with it as
// `override` (none without one). Errors: "system prompt override renders",
// "preamble template renders".
Result<std::string> render_preamble(const std::optional<std::string>& override, jinja::Value context);

// The whole system prompt of a build: the preamble, the skills block, then
// the summary under its header when the build has one.
Result<std::string> system_prompt(const build::AgentBuild& build, const std::vector<std::string>& tool_names,
                                  std::span<const skills::Skill> skills, std::string location);

// The current UTC date as "%A, %Y-%m-%d".
std::string today_utc();

}  // namespace tolvo::agent::build::prompt

#endif  // TOLVO_SRC_AGENT_BUILD_PROMPT_H_
