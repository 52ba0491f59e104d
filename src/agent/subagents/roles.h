// The subagent roles: the static table of the four kinds of child agent that
// `dispatch_subagents` can start, each with its description, system prompt
// (a prompt template that includes the shared trust paragraph), tool set
// (the rows of the tool table that give it, Placement::children), turn limit
// and wall-clock budget.
//
// Constant data; thread-safe.
#ifndef TOLVO_SRC_AGENT_SUBAGENTS_ROLES_H_
#define TOLVO_SRC_AGENT_SUBAGENTS_ROLES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::agent::subagents {

struct SubagentSpec {
  std::string_view name;
  std::string_view description;
  std::string_view system_prompt;  // a prompt template
  unsigned tools;  // tools::kReadingChildren or tools::kWritingChildren
  uint64_t max_turns;
  uint64_t wall_clock_secs;
};

// The roles in table order: explore, plan, coder, review.
std::span<const SubagentSpec> specs();

// The role named exactly `name` (case-sensitive, untrimmed); null otherwise.
const SubagentSpec* find_spec(std::string_view name);

// The names of the tools in the set of `spec`, in table order: a child's
// allow-list.
std::vector<std::string> tool_names(const SubagentSpec& spec);

// Whether a child of `spec` may change files (a tool of its set writes the
// project or runs commands), so that it runs under the call's writer lock.
bool may_write(const SubagentSpec& spec);

}  // namespace tolvo::agent::subagents

#endif  // TOLVO_SRC_AGENT_SUBAGENTS_ROLES_H_
