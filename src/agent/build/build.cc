/*
 * Turns an AgentBuild record into a ready agent. build_agent resolves the skills, sets the hooks
 * and limits, awaits build_tools, and writes the system prompt last because the prompt takes the
 * names of the tools that survived filtering. build_tools yields one of three sets: onboarding,
 * file tools only, or the full set. The selection helpers work on a Placed view, where each tool's
 * placement decides both its position and whether a filter drops it. Filters find that placement
 * by tool name, so a tool's name() has to match its key in the map.
 */
#include "src/agent/build/build.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "src/agent/build/build_limits.h"
#include "src/agent/pii.h"
#include "src/agent/build/prompt.h"
#include "src/agent/build/reasoning.h"
#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/search.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/agent/tools/skills/search_skills.h"
#include "src/agent/tool_media/result_cut.h"
#include "src/agent/tool_media/vision_tools.h"
#include "src/agent/tools/registry/rows.h"
#include "src/agent/tools/conversation/todo_tool.h"
#include "src/agent/trace_hook.h"
#include "src/agent/build/turn_recovery.h"
#include "src/paths/scoping.h"
#include "src/sandbox/jail.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::build {
namespace {

constexpr const char* kTarget = "tolvo::agent::build";
constexpr const char* kLogOnboarding = "onboarding: registering ask, connectors, run_tool and save_project_instructions";
constexpr const char* kLogFileToolsOnly = "file_tools_only: registering project file + optional web/image tools";
constexpr const char* kLogBrowserUnavailable = "browser MCP tools unavailable";
constexpr const char* kLogBrowserRegistering = "registering browser MCP dispatcher on agent";
constexpr const char* kLogComputerRegistering = "registering computer MCP dispatcher on agent";
constexpr const char* kLogVisionOmitted = "omitted vision-required tools (model lacks image input)";
constexpr const char* kLogFileAccess = "applied context file access to toolset";
constexpr const char* kLogThinking = "enabling thinking mode";

using ToolList = std::vector<std::shared_ptr<llm::Tool>>;
using Offered = decltype(AgentBuild::offered);
using tools::Placement;
using tools::Section;

std::string name_of(const std::shared_ptr<llm::Tool>& tool) { return tool->name(); }

// An empty factory and a factory that returns null both add nothing, so what is appended here can
// go to name_of, which dereferences without a check.
void add(ToolList& list, const ToolFactory& factory, const tools::ToolGate& gate) {
  if (!factory) return;
  if (std::shared_ptr<llm::Tool> tool = factory(gate)) list.push_back(std::move(tool));
}

// The tools of the table a build places: those offered, and its own.
struct Placed {
  // Both members are references, so the build and the map must outlive the view and any pointers
  // kept() returns into the map.
  const AgentBuild& build;
  const Offered& tools;
};

// The placed tools that the run's mode keeps, by section and order.
std::vector<const OfferedTool*> kept(const Placed& placed) {
  std::vector<const OfferedTool*> out;
  for (const auto& entry : placed.tools) {
    // Slack runs lose tools here, ahead of the sorting and section tests, so every caller of
    // kept() sees the reduced set.
    if (placed.build.slack && !entry.second.place.slack) continue;
    out.push_back(&entry.second);
  }
  // The map iterates by name and the sort is stable, so tools with equal section and order stay
  // alphabetical: "grep" and "read" both at order 2 come out in that sequence.
  std::ranges::stable_sort(out, {}, [](const OfferedTool* t) { return std::pair(t->place.section, t->place.order); });
  return out;
}

// Counts only tools the mode keeps: in a Slack run, a section whose tools are all marked non-Slack
// is reported as not offered.
bool offers_section(const Placed& placed, Section section) {
  return std::ranges::any_of(kept(placed), [&](const OfferedTool* t) { return t->place.section == section; });
}

// The placed tools of `section`, in order.
void add_section(ToolList& list, const Placed& placed, Section section, const tools::ToolGate& gate) {
  for (const OfferedTool* t : kept(placed)) {
    if (t->place.section == section) add(list, t->make, gate);
  }
}

// What the build's own rows read: its root, folders, sandbox and the file
// tools' settings of `config`.
tools::RunToolContext own_context(const AgentBuild& build, const sandbox::Sandbox& sandbox, const Config& config) {
  tools::RunToolContext c;
  c.root = build.tool_root;
  c.dirs = build.dirs;
  c.sandbox = sandbox;
  c.file_state = tools::ToolState(config.read_dedup);
  c.max_file_bytes = config.read_limit_bytes.value_or(tools::kDefaultMaxFileBytes);
  // count() drops the unit, so the setting has to be a duration in seconds to match the field it
  // fills.
  c.bash_default_timeout_secs = config.settings.bash_default_timeout.count();
  return c;
}

// The offered tools with the build's own ones (one tool state among them).
Offered with_own_tools(const AgentBuild& build, const sandbox::Sandbox& sandbox, const Config& config) {
  // Works on a copy, since the build is const and its offered map must stay as the callers filled
  // it.
  Offered all = build.offered;
  // Built once, outside the loop, so that the rows are made from the same context and its one file
  // state.
  const tools::RunToolContext c = own_context(build, sandbox, config);
  for (const tools::ToolRow& row : tools::registry::rows()) {
    if (!tools::made_by_build(row) || !row.offered(c)) continue;
    if (ToolFactory made = row.make(c)) {
      // A tool of the build's own replaces an offered one of the same name. A row that yields an
      // empty factory leaves the offered one in place.
      all.insert_or_assign(std::string(row.name), OfferedTool{row.place, std::move(made)});
    }
  }
  return all;
}

// Drops the tools whose placement `drops`.
void drop_placed(ToolList& list, const Placed& placed, bool (*drops)(const Placement&)) {
  // A tool with no entry in the map stays, whatever `drops` says. This is how tools made straight
  // from ToolFactories, with no row of that name, pass through.
  std::erase_if(list, [&](const std::shared_ptr<llm::Tool>& t) {
    auto it = placed.tools.find(name_of(t));
    return it != placed.tools.end() && drops(it->second.place);
  });
}

const char* access_name(session::FileAccess access) {
  switch (access) {
    case session::FileAccess::Write: return "Write";
    case session::FileAccess::ReadOnly: return "ReadOnly";
    case session::FileAccess::UploadsOnly: return "UploadsOnly";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compiler
  // warnings can point out a newly added one.
  return "Write";
}

void file_access_filter(ToolList& list, const Placed& placed, session::FileAccess access,
                        const sandbox::Sandbox& sandbox) {
  // Dereferenced unchecked, so the build's factories pointer must not be null. An empty
  // jail_available inside it counts as having no jail.
  const ToolFactories& factories = *placed.build.factories;
  // The jail probe runs only when the sandbox could use the jail at all.
  bool jailed = sandbox.os_jail && sandbox.workdir.has_value() &&
                (factories.jail_available ? factories.jail_available() : false);
  switch (access) {
    case session::FileAccess::Write: break;
    case session::FileAccess::ReadOnly:
      drop_placed(list, placed, [](const Placement& p) { return p.writes; });
      // Read-only access keeps command tools only inside a jail. A tool that both writes and runs
      // commands is already gone by now, jailed or not.
      if (!jailed) drop_placed(list, placed, [](const Placement& p) { return p.runs_commands; });
      break;
    case session::FileAccess::UploadsOnly:
      // Here the jail makes no difference: command tools go even when it is available.
      drop_placed(list, placed, [](const Placement& p) { return p.writes || p.runs_commands; });
      break;
  }
  log::debug(kTarget, kLogFileAccess, {{"access", access_name(access)}, {"bash_jailed", jailed}});
}

ToolList onboarding_set(const Placed& placed, const tools::ToolGate& gate) {
  std::vector<const OfferedTool*> set;
  for (const OfferedTool* t : kept(placed)) {
    if (t->place.onboarding_rank > 0) set.push_back(t);
  }
  // Rank takes over from section order, which still settles ties: tools arriving with ranks 2, 1,
  // 2 leave as second, first, third.
  std::ranges::stable_sort(set, {}, [](const OfferedTool* t) { return t->place.onboarding_rank; });
  ToolList list;
  for (const OfferedTool* t : set) add(list, t->make, gate);
  log::debug(kTarget, kLogOnboarding);
  return list;
}

ToolList file_tools_only_set(const Placed& placed, const tools::ToolGate& gate, const sandbox::Sandbox& sandbox) {
  ToolList list;
  for (const OfferedTool* t : kept(placed)) {
    if (t->place.file_tools_only) add(list, t->make, gate);
  }
  if (placed.build.file_access) file_access_filter(list, placed, *placed.build.file_access, sandbox);
  log::debug(kTarget, kLogFileToolsOnly);
  return list;
}

// Pushes tools in registration order, then filters the list by vision, file access and allowlist.
// A section added before the filters is subject to them, so where a new add_section call goes
// decides what can remove its tools.
boost::asio::awaitable<ToolList> full_set(const Placed& placed, const tools::ToolGate& gate,
                                          const sandbox::Sandbox& sandbox, const Config& config, SkillList skills) {
  const AgentBuild& build = placed.build;
  const ToolFactories& factories = *build.factories;
  ToolList list;
  if (factories.search_skills) {
    std::filesystem::path index =
        skills::cache::catalog_root(build.dirs.workspace_root) / skills::search::kIndexFile;
    if (auto tool = factories.search_skills(index, gate)) list.push_back(std::move(tool));
  }
  // The test looks at placement, not at what the factories return: one kept tool in this section
  // is enough to pass over the load_skill fallback.
  if (offers_section(placed, Section::kSkills)) {
    add_section(list, placed, Section::kSkills, gate);
  } else if (factories.load_skill) {
    if (auto tool = factories.load_skill(skills, gate)) list.push_back(std::move(tool));
  }
  add_section(list, placed, Section::kCatalog, gate);
  add_section(list, placed, Section::kFiles, gate);
  if (!build.slack) add(list, factories.todo, gate);
  add_section(list, placed, Section::kProposals, gate);
  add_section(list, placed, Section::kRun, gate);
  SurfaceArgs surface{build.vision, build.tool_root, build.dirs, build.computer_app_gate, config.settings};
  if (build.browser_tools) {
    // Assigned in branches: g++ 12 destroys a temporary of a conditional
    // expression holding co_await twice.
    Result<std::shared_ptr<llm::Tool>> browser = std::unexpected(Error::msg(kNoBrowserHost));
    // The result starts out as an error, so a missing factory takes the same path as a surface
    // that failed.
    if (factories.browser_surface) browser = co_await factories.browser_surface(surface);
    // A success holding a null tool also counts as unavailable. The log line must tell the two
    // apart, because error() may not be called on a result that has a value.
    if (!browser || !*browser) {
      log::debug(kTarget, kLogBrowserUnavailable,
                 {{"error", browser ? std::string("no browser tool") : browser.error().chain()}});
    } else {
      log::debug(kTarget, kLogBrowserRegistering, {{"count", 1}});
      list.push_back(gate.register_dynamic(std::move(*browser)));
    }
  }
  if (build.computer_tools && factories.computer_surface) {
    if (std::shared_ptr<llm::Tool> computer = co_await factories.computer_surface(surface)) {
      log::debug(kTarget, kLogComputerRegistering, {{"count", 1}});
      list.push_back(gate.register_dynamic(std::move(computer)));
    }
  }
  // Runs after the browser and computer tools are added, so they are checked by name as well.
  if (!build.vision) {
    size_t before = list.size();
    std::erase_if(list, [](const std::shared_ptr<llm::Tool>& t) {
      return tool_media::vision_tools::is_vision_required_tool(name_of(t));
    });
    if (size_t dropped = before - list.size(); dropped > 0) {
      log::debug(kTarget, kLogVisionOmitted, {{"dropped", dropped}});
    }
  }
  if (build.file_access) file_access_filter(list, placed, *build.file_access, sandbox);
  if (build.tool_allowlist) {
    const std::vector<std::string>& keep = *build.tool_allowlist;
    std::erase_if(list, [&](const std::shared_ptr<llm::Tool>& t) {
      std::string n = name_of(t);
      // These three pass even when not listed: an allowlist of just "bash" leaves bash,
      // load_skill, read and search_skills. The list only removes, so a tool dropped earlier does
      // not return. A present but empty list still filters, while an absent one does not.
      if (n == "load_skill" || n == "read" || n == "search_skills") return false;
      return std::find(keep.begin(), keep.end(), n) == keep.end();
    });
  }
  // Added after the filters on purpose: vision, file access and the allowlist do not touch this
  // section. The Slack test in kept() still does.
  add_section(list, placed, Section::kUnfiltered, gate);
  co_return list;
}

// The skills of the run: the build's, else those of the skill folder.
SkillList run_skills(const AgentBuild& build, const Config& config) {
  // Both the optional and the pointer in it are tested, so a present but null list falls through
  // to the folder.
  if (build.skills && *build.skills) return *build.skills;
  std::filesystem::path folder = build.skills_dir.value_or(config.skill_dir.value_or(std::filesystem::path()));
  auto skills = std::make_shared<std::vector<skills::Skill>>();
  // Without a loader the list stays empty but never null, which build_agent relies on when it
  // dereferences it for the prompt.
  if (build.factories->load_skills) *skills = build.factories->load_skills(folder);
  return skills;
}

}  // namespace

// The last offer for a name wins. The placement is copied into the map.
void offer(AgentBuild& build, const tools::ToolRow& row, ToolFactory factory) {
  if (factory) {
    build.offered.insert_or_assign(std::string(row.name), OfferedTool{row.place, std::move(factory)});
  } else if (auto it = build.offered.find(row.name); it != build.offered.end()) {
    build.offered.erase(it);
  }
}

std::shared_ptr<const ToolFactories> default_factories() {
  // Built on the first call, which C++ makes thread-safe for a local static, then shared by later
  // builds. browser_surface stays empty here, so a full build using these factories goes on
  // without a browser tool.
  static const std::shared_ptr<const ToolFactories> kFactories = [] {
    auto f = std::make_shared<ToolFactories>();
    f->jail_available = [] { return sandbox::os::jail_available(); };
    f->load_skills = [](const std::filesystem::path& folder) {
      // run_skills passes an empty path when neither the build nor the config names a folder.
      if (folder.empty()) return std::vector<skills::Skill>();
      return skills::file::load_skills({folder});
    };
    f->search_skills = [](const std::filesystem::path& index, const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::skills::SearchSkillsTool>>(tools::skills::SearchSkillsTool(index), gate);
    };
    f->load_skill = [](SkillList list, const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::skills::LoadSkillTool>>(tools::skills::LoadSkillTool::create(std::move(list)), gate);
    };
    f->todo = tools::conversation::make_todo_tool;
    return std::shared_ptr<const ToolFactories>(std::move(f));
  }();
  return kFactories;
}

AgentBuild AgentBuild::make_default() {
  AgentBuild build;
  // Computed from the default dirs at this moment. A caller that changes dirs later must set
  // tool_root as well.
  build.tool_root = paths::scoping::session_scratch_root(build.dirs.workspace_root, "no-session");
  return build;
}

boost::asio::awaitable<std::vector<std::shared_ptr<llm::Tool>>> build_tools(const AgentBuild& build,
                                                                           const sandbox::Sandbox& sandbox,
                                                                           const Config& config) {
  tools::ToolGate gate;
  // Tested on the offered tools alone, before the build's own are merged in, so those cannot join
  // an onboarding set. Onboarding also wins over file_tools_only when both apply.
  if (offers_section(Placed{build, build.offered}, Section::kOnboarding)) {
    co_return onboarding_set(Placed{build, build.offered}, gate);
  }
  const Offered all = with_own_tools(build, sandbox, config);
  // Refers to the local `all`, which lives in the coroutine frame until full_set has been awaited.
  const Placed placed{build, all};
  if (build.file_tools_only) co_return file_tools_only_set(placed, gate, sandbox);
  co_return co_await full_set(placed, gate, sandbox, config, run_skills(build, config));
}

llm::Agent with_tools(llm::Agent agent, std::vector<std::shared_ptr<llm::Tool>> tools) {
  agent.tools = std::move(tools);
  return agent;
}

boost::asio::awaitable<Result<llm::Agent>> build_agent(AgentBuild build, sandbox::Sandbox sandbox,
                                                       const tool_media::VisionExpandingModel& model,
                                                       std::string model_name, const Config& config,
                                                       std::string location) {
  SkillList skills = run_skills(build, config);
  // Stored back so that run_skills, called again from build_tools, returns this same list: the
  // folder is read once, and load_skill and the prompt agree. `build` is a by-value parameter, so
  // the caller's record is untouched.
  build.skills = skills;

  llm::Agent agent;
  agent.client = model.model;
  agent.model = std::move(model_name);
  agent.hooks.push_back(model.hook());
  agent.hooks.push_back(std::make_shared<tool_media::ResultCutHook>());
  agent.hooks.push_back(std::make_shared<turn_recovery::TurnRecoveryHook>());
  agent.max_tokens = max_output_tokens(build.max_output_tokens, config.max_output_tokens);
  if (build.run_trace) agent.hooks.push_back(std::make_shared<trace::TraceHook>(*build.run_trace));
  if (build.pii_client) agent.hooks.push_back(std::make_shared<pii::PiiRevealHook>(build.pii_client, build.run_trace));
  if (build.steering) agent.hooks.push_back(build.steering);
  // An override replaces the limit outright: limit 100 with override 20 gives turn_limits(20).
  // Both max_turns and the final-turn hook draw on this one result, which keeps them in step.
  TurnLimits limits = turn_limits(build.turn_limit_override.value_or(build.turn_limit));
  agent.max_turns = limits.max_turns;
  agent.hooks.push_back(std::make_shared<turn_recovery::FinalTurnHook>(limits.final_turn));
  agent.temperature = temperature(build.temperature, config.temperature);
  if (auto params = reasoning::reasoning_params(build.thinking, build.reasoning_effort, build.reasoning_param,
                                                config.default_reasoning_effort)) {
    log::debug(kTarget, kLogThinking, {{"params", params->dump()}});
    // Passes through JSON text, and parse throws if that text is not valid JSON. Without params,
    // extra keeps its default.
    agent.extra = nlohmann::json::parse(params->dump());
  }

  std::vector<std::shared_ptr<llm::Tool>> tools = co_await build_tools(build, sandbox, config);
  std::vector<std::string> names;
  // Names are taken from the filtered list before it is moved into the agent, so the prompt is
  // given exactly the registered tools, in order.
  for (const auto& t : tools) names.push_back(name_of(t));
  Result<std::string> preamble = prompt::system_prompt(build, names, *skills, std::move(location));
  if (!preamble) co_return std::unexpected(std::move(preamble.error()));
  agent.preamble = std::move(*preamble);
  co_return with_tools(std::move(agent), std::move(tools));
}

}  // namespace tolvo::agent::build
