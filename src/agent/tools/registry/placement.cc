/*
 * Holds the constant table of tool placements and gives it out whole or by name. Row order matters
 * within a section, while onboarding has its own order through the rank: ask is 1 although it
 * stands below run_tool, which is 4.
 */
#include "src/agent/tools/registry/placement.h"

namespace tolvo::agent::tools::registry {
namespace {

using enum Section;

// name, section, onboarding rank, file-tools-only, slack, writes
constexpr Placement kPlacements[] = {
    {"load_skill", kSkills},
    {"run_tool", kCatalog, 4},
    {"tool_search", kCatalog, 5},
    {"get_trigger_schema", kCatalog},
    {"search_connectors", kCatalog, 2},
    {"suggest_connectors", kCatalog, 3},
    {"update_project_instructions", kProposals},
    {"suggest_action", kProposals, 0, false, false},
    {"save_skill", kProposals},
    {"ask", kRun, 1},
    {"chrome", kRun},
    {"search_memory", kRun},
    {"webfetch", kRun, 0, true},
    {"websearch", kRun, 0, true},
    {"generate_image", kRun, 0, true},
    {"workspace", kRun},
    {"project_chat", kRun},
    {"channels", kRun},
    {"schedules", kRun},
    {"git_project", kRun},
    {"flows", kRun},
    {"canvas", kRun, 0, false, true, true},
    {"dispatch_subagents", kUnfiltered},
    {"save_project_instructions", kOnboarding, 6},
};

}  // namespace

// The span views static storage, so it stays valid for the life of the process.
std::span<const Placement> placements() { return kPlacements; }

// A linear scan with an exact, case-sensitive match.
const Placement* find_placement(std::string_view name) {
  for (const Placement& p : kPlacements) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace tolvo::agent::tools::registry
