// The built-in prompt templates, embedded in the binary at build time from
// src/agent/build/templates (see CMakeLists.txt). Immutable; thread-safe.
#ifndef TOLVO_SRC_AGENT_BUILD_PROMPT_TEMPLATES_H_
#define TOLVO_SRC_AGENT_BUILD_PROMPT_TEMPLATES_H_

#include <span>
#include <string_view>

namespace tolvo::agent::build::prompt {

struct EmbeddedTemplate {
  std::string_view name;  // with its folder, e.g. "partials/trust.j2"
  std::string_view text;
};

// Every template in registration order: the twelve of the system prompt,
// then the flow-execution and project-onboarding role prompts.
std::span<const EmbeddedTemplate> embedded_templates();

}  // namespace tolvo::agent::build::prompt

#endif  // TOLVO_SRC_AGENT_BUILD_PROMPT_TEMPLATES_H_
