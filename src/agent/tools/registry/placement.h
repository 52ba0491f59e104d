// Where the agent build places each tool a row of the tool table makes: its
// section in the model's tool order (rows of a section keep this table's
// order) and which run modes keep it. Adding a tool adds its row here.
//
// The agent build (src/agent/build.cc) reads the table; it is constant and
// may be read from any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_REGISTRY_PLACEMENT_H_
#define TOLVO_SRC_AGENT_TOOLS_REGISTRY_PLACEMENT_H_

#include <span>
#include <string_view>

namespace tolvo::agent::tools::registry {

// The sections of a full run's tool order, in that order.
enum class Section {
  kSkills,      // after search_skills, in place of the built-in load_skill
  kCatalog,     // before the file tools
  kProposals,   // after the file tools and todo
  kRun,         // after the proposals, before the browser and computer surfaces
  kUnfiltered,  // last, after the vision, file-access and allow-list filters
  kOnboarding,  // only in the onboarding set, which offering it selects
};

struct Placement {
  std::string_view name;
  Section section;
  int onboarding_rank = 0;       // place in the onboarding set; 0: not in it
  bool file_tools_only = false;  // kept when a run has only the file tools
  bool slack = true;             // kept in Slack runs
  bool writes = false;           // dropped when the run may not write the project
};

// Every placed tool, in the order the model sees within each section.
std::span<const Placement> placements();

// The placement of `name`; null for a name the build does not place.
const Placement* find_placement(std::string_view name);

}  // namespace tolvo::agent::tools::registry

#endif  // TOLVO_SRC_AGENT_TOOLS_REGISTRY_PLACEMENT_H_
