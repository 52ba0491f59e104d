// The agent of one run, built from an options record: the tools in a fixed
// order behind one gate, the run hooks in push order, the turn, token,
// temperature and reasoning settings, and the system prompt.
//
// Main runs and subagent runs both fill an AgentBuild (starting from
// AgentBuild::make_default) and await build_agent on the run's set-up task.
//
// Tools owned by other modules reach the build as ToolFactory values: a row
// of the tool table (src/agent/tools/table.h) makes a function that wraps
// its tool value behind the build's gate (Gated<T> or
// ToolGate::register_dynamic), and offer() keeps it under the row's name
// with the row's placement: where the tool sits in the order and which run
// modes keep it. A tool not offered is left out. Tools the build makes itself from run state
// (search_skills, load_skill, todo, the browser and computer surfaces) come
// from the ToolFactories of the build; a missing factory leaves its tool out.
#ifndef TOLVO_SRC_AGENT_BUILD_BUILD_H_
#define TOLVO_SRC_AGENT_BUILD_BUILD_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/llm/agent.h"
#include "src/agent/skills/skill.h"
#include "src/agent/steering.h"
#include "src/agent/tool_media/vision_model.h"
#include "src/agent/tools/browser/no_host.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/table.h"
#include "src/agent/trace.h"
#include "src/config/config.h"
#include "src/manager/client.h"
#include "src/sandbox/sandbox.h"
#include "src/session/session.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::computer::computer_approvals {
class ComputerAppGate;
}

namespace tolvo::agent::build {

// A configured tool of another module, wrapped behind the build's gate.
using ToolFactory = tools::ToolFactory;

using SkillList = std::shared_ptr<const std::vector<skills::Skill>>;

// What a browser or computer surface is given.
struct SurfaceArgs {
  bool vision = true;
  std::filesystem::path project_dir;  // the build's tool root
  paths::UserDirs dirs;               // the build's host folders
  // The run's desktop-app approvals; null: none.
  std::shared_ptr<const tools::computer::computer_approvals::ComputerAppGate> computer_app_gate;
  config::Settings host;  // where the local hosts are found
};

// Builders of the tools that depend on run state, filled by the modules that
// own them; each may be empty. Shared read-only between builds.
struct ToolFactories {
  // search_skills over the catalog index file.
  std::function<std::shared_ptr<llm::Tool>(const std::filesystem::path& index, const tools::ToolGate&)> search_skills;
  // load_skill over the run's skills, when the build holds none.
  std::function<std::shared_ptr<llm::Tool>(SkillList, const tools::ToolGate&)> load_skill;
  // The skills of a folder (duplicate names first-wins).
  std::function<std::vector<skills::Skill>(const std::filesystem::path& folder)> load_skills;
  // The `browser` dispatcher, or the error that leaves it out.
  std::function<boost::asio::awaitable<Result<std::shared_ptr<llm::Tool>>>(const SurfaceArgs&)> browser_surface;
  // The `computer` dispatcher; never fails.
  std::function<boost::asio::awaitable<std::shared_ptr<llm::Tool>>(const SurfaceArgs&)> computer_surface;
  // The `todo` checklist tool.
  ToolFactory todo;
  // Whether the command jail can run here.
  std::function<bool()> jail_available;
};

// The factories of this process: jail_available probes the command jail,
// load_skills reads a skill folder (none for an empty path), search_skills
// ranks the catalog index, load_skill serves the run's skills and todo is the
// checklist tool; the others are empty until their modules are wired in.
std::shared_ptr<const ToolFactories> default_factories();

// The browser surface's failure without a configured host.
using tools::browser::kNoBrowserHost;

// A tool of the table offered to the build: its row's placement and maker.
struct OfferedTool {
  tools::Placement place;
  ToolFactory make;
};

struct AgentBuild {
  // Limits and sampling.
  std::optional<double> temperature;
  std::optional<uint64_t> max_output_tokens;
  uint64_t turn_limit = 100;
  std::optional<uint64_t> turn_limit_override;

  // Tools of other modules by name, filled through offer().
  std::map<std::string, OfferedTool, std::less<>> offered;

  // Hooks and shared run state.
  // Present: a PiiRevealHook over it (and the run trace) is pushed.
  std::shared_ptr<manager::WorkspaceManagerClient> pii_client;
  std::shared_ptr<steering::SteeringHook> steering;  // pushed when present
  std::optional<trace::RunTrace> run_trace;  // its hook is pushed when present
  std::optional<SkillList> skills;
  std::optional<std::filesystem::path> skills_dir;
  // The desktop-app approval gate the `computer` tool asks; null: none.
  std::shared_ptr<const tools::computer::computer_approvals::ComputerAppGate> computer_app_gate;

  // Places and prompt inputs.
  std::filesystem::path tool_root;
  // The host's folders: tool paths are scoped against them; the skill
  // catalog lives under dirs.workspace_root.
  paths::UserDirs dirs;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> mcp_connected;
  std::vector<tools::UnavailableMcpServer> mcp_unavailable;
  std::optional<std::string> summary;
  std::optional<std::string> system_prompt_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_param;
  std::optional<std::vector<std::string>> tool_allowlist;

  // Switches.
  bool thinking = false;
  bool file_tools_only = false;
  bool slack = false;
  bool schedule = false;
  bool browser_tools = true;
  bool computer_tools = false;
  bool vision = true;
  bool connections_failed = false;
  std::optional<session::FileAccess> file_access;

  std::shared_ptr<const ToolFactories> factories = default_factories();

  // Everything absent or off but browser_tools and vision; turn_limit 100;
  // tool_root the scratch folder of the session "no-session" under the
  // default dirs' workspace root.
  static AgentBuild make_default();
};

// Offers `build` the tool of `row` that `factory` makes, placed as the row
// says (an empty factory withdraws it).
void offer(AgentBuild& build, const tools::ToolRow& row, ToolFactory factory);

// The tools of `build` in registration order, after the filters.
boost::asio::awaitable<std::vector<std::shared_ptr<llm::Tool>>> build_tools(const AgentBuild& build,
                                                                           const sandbox::Sandbox& sandbox,
                                                                           const Config& config);

// The finished agent over `model`'s completion model and `model_name`:
// hooks, limits, tools and the system prompt (`location` is its context
// text). Fails only with an internal error when a built-in prompt template is
// defective.
boost::asio::awaitable<Result<llm::Agent>> build_agent(AgentBuild build, sandbox::Sandbox sandbox,
                                                       const tool_media::VisionExpandingModel& model,
                                                       std::string model_name, const Config& config,
                                                       std::string location);

// `agent` with `tools` registered in the given order.
llm::Agent with_tools(llm::Agent agent, std::vector<std::shared_ptr<llm::Tool>> tools);

}  // namespace tolvo::agent::build

#endif  // TOLVO_SRC_AGENT_BUILD_BUILD_H_
