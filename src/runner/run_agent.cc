/*
 * Gathers what one run gives its agent into a single AgentBuild and a context string, then awaits
 * the build of the agent from them. run_build_options starts from the defaults and passes the same
 * build through helpers that each fill in their own part; build_run_agent adds the sandbox, the
 * model and its name. The run kind steers most choices: a non-interactive run gets no summary,
 * steering hook, project instructions or browser and computer surfaces. Tools come from a table
 * whose rows decide for themselves whether they fit the run.
 */
#include "src/runner/run_agent.h"

#include <algorithm>

#include "src/agent/build/prompt.h"
#include "src/agent/build/prompt_blocks.h"
#include "src/agent/steering.h"
#include "src/agent/subagents/rows.h"
#include "src/agent/tools/computer/computer_approvals.h"
#include "src/agent/tools/skills/rows.h"
#include "src/agent/tools/table.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kBuiltLog = "agent built";
constexpr uint64_t kFlowTurnCap = 40;
constexpr uint64_t kFlowTurnDefault = 25;
constexpr uint64_t kTurnDefault = 100;

std::string debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + quote_escaped(*s) + ")" : "None"; }

// What dispatch_subagents' children share with this run.
agent::subagents::ChildRunParts child_run_parts(AgentRunner& runner, const SessionTurn& turn,
                                                const ResolvedModel& model, const RunScope& scope,
                                                const RunSkills& skills) {
  agent::subagents::ChildRunParts sub;
  sub.model = model.model;
  // The same half of the stored model string that build_run_agent passes on, so children and
  // parent run under one model name.
  sub.model_name = parse_stored_model(turn.model).second;
  sub.config = runner.config();
  // Filters into a new list, so the run's own shared skills stay as they are: "mcp_x" is left out,
  // "docs" is kept. When the run has no skills the children get an empty list, not a null pointer.
  auto without_mcp = std::make_shared<std::vector<agent::skills::Skill>>();
  if (skills.skills) {
    for (const agent::skills::Skill& s : *skills.skills) {
      if (!s.name.starts_with("mcp_")) without_mcp->push_back(s);
    }
  }
  sub.skills = std::move(without_mcp);
  sub.skill_dirs = skills.skill_dirs;
  sub.file_access = scope.file_access;
  sub.aborts = runner.active_aborts();
  sub.workers = runner.workers();
  return sub;
}

// The defaults with the seams' factories, the turn limit and the flow or
// onboarding system prompt.
agent::build::AgentBuild base_build(const AgentRunner& runner, const session::Session& session, RunKind kind) {
  agent::build::AgentBuild b = agent::build::AgentBuild::make_default();
  // Without factories from the seams, the ones set by make_default stay in place.
  if (runner.seams().build_factories) b.factories = runner.seams().build_factories;
  b.turn_limit = run_turn_limit(runner.config(), kind);
  // Flow is tested first, so a flow run in an onboarding session gets the flow prompt. A run that
  // is neither leaves the override as make_default set it.
  if (kind.flow) {
    b.system_prompt_override = std::string(agent::build::prompt::flow_execution_prompt());
  } else if (session.onboarding) {
    b.system_prompt_override = std::string(agent::build::prompt::project_onboarding_prompt());
  }
  return b;
}

// The session's latest summary, if any (logged at debug level).
std::optional<std::string> latest_summary(const session::Session& session) {
  std::optional<std::string> summary;
  if (!session.summaries.empty()) summary = session.summaries.back().text;
  // The level is checked first so that a long summary is not quoted and copied for a line that
  // would be dropped.
  if (log::enabled(log::Level::Debug, kTarget)) log::debug(kTarget, "summary: " + debug_opt(summary));
  return summary;
}

// Offers every row of the seams' tool table that the run's context admits,
// but those the agent build makes itself over the run's root and sandbox.
void offer_tools(agent::build::AgentBuild& b, AgentRunner& runner, const RunTools& tools, const SessionTurn& turn,
                 const ResolvedModel& model, const RunScope& scope, const RunSkills& skills) {
  agent::tools::skills::SkillParts skill_parts;
  skill_parts.skills = skills.skills;
  skill_parts.loaded = skills.loaded_shared;
  skill_parts.cache_dir = skills.cache_dir;
  skill_parts.catalog_versions = skills.catalog_versions;
  skill_parts.skill_sources = tools.external_mcp.skill_sources;
  // Works on a copy, so the caller's context keeps its own pointers. The copy points at
  // skill_parts and children, which are locals here: those pointers hold only until this function
  // returns, and a row's make must copy whatever its factory needs later.
  agent::tools::RunToolContext ctx = tools.context;
  ctx.skills = &skill_parts;
  // Declared outside the if so that it outlives the loop below, where ctx.children is read.
  // Without both conditions ctx.children keeps the value it came with.
  std::optional<agent::subagents::ChildRunParts> children;
  if (ctx.interactive && ctx.subagents_enabled) {
    children = child_run_parts(runner, turn, model, scope, skills);
    ctx.children = &*children;
  }
  for (const agent::tools::ToolRow& row : runner.seams().tools) {
    // Rows the build makes itself are passed over before offered is even asked, so they are not
    // added from here as well.
    if (agent::tools::made_by_build(row) || !row.offered(ctx)) continue;
    // A row may still decline at this point by returning an empty factory.
    if (agent::build::ToolFactory made = row.make(ctx)) agent::build::offer(b, row, std::move(made));
  }
}

// The location line, and for interactive runs the project instructions and
// the learned-skills block, joined by blank lines.
std::string prompt_context(const session::Session& session, const RunScope& scope, const RunSkills& skills,
                           RunKind kind) {
  std::vector<std::string> parts;
  parts.push_back(agent::build::prompt::location_line(session.project_name.value_or(""), session.project_id.value_or(""),
                                               session.thread_id.value_or("")));
  if (!kind.non_interactive) {
    std::optional<std::filesystem::path> repo;
    // Outside a git project repo stays empty, and the project instructions are made without a
    // folder.
    if (scope.is_git_project) repo = scope.root;
    parts.push_back(agent::build::prompt::project_instructions(session.project_instructions.value_or(""), repo));
    std::vector<agent::build::prompt::LearnedSkill> learned;
    // While onboarding, the block is made from an empty list, even if the run has learned skills.
    if (!session.onboarding) {
      for (const auto& [slug, description] : skills.learned) learned.push_back({slug, description});
    }
    parts.push_back(agent::build::prompt::learned_skills_block(learned));
  }
  std::string context;
  for (const std::string& p : parts) {
    // Skipping empty parts avoids stray blank lines: "A", "", "B" become A and B with one blank
    // line between them.
    if (p.empty()) continue;
    if (!context.empty()) context += "\n\n";
    context += p;
  }
  return context;
}

// The steering hook of an interactive, unscheduled run answering a user
// message, and the PII client.
void add_hooks(agent::build::AgentBuild& b, const AgentRunner& runner, const SessionTurn& turn, RunKind kind) {
  // All three conditions must hold; a turn without a user message id has no message for the hook
  // to be tied to.
  if (!kind.non_interactive && !kind.schedule && !turn.user_message_id.empty()) {
    b.steering = std::make_shared<agent::steering::SteeringHook>(runner.client(), turn.session_id,
                                                                 turn.user_message_id, turn.assistant_message_id,
                                                                 turn.session.person_placeholders);
  }
  // Set for each run kind, unlike the hook above.
  b.pii_client = runner.client();
}

// The browser and computer surfaces, for interactive runs that enable them,
// with the computer's app gate.
void add_surfaces(agent::build::AgentBuild& b, const AgentRunner& runner, const RunTools& tools,
                  const SessionTurn& turn, RunKind kind) {
  // Writes false outright instead of relying on the defaults, and returns before an app gate is
  // made.
  if (kind.non_interactive) {
    b.browser_tools = false;
    b.computer_tools = false;
    return;
  }
  b.browser_tools = tools.browser_use_enabled;
  b.computer_tools = tools.computer_use_enabled;
  if (tools.computer_use_enabled) {
    b.computer_app_gate = std::make_shared<const agent::tools::computer::computer_approvals::ComputerAppGate>(
        runner.client(), turn.session_id, turn.assistant_message_id, turn.user_message_id,
        runner.config().settings.dirs.workspace_root);
  }
}

// What the build needs to know of the run: its folders, MCP connections,
// reasoning, skills, trace, summary, model and kind.
void add_run_facts(agent::build::AgentBuild& b, const AgentRunner& runner, const RunTools& tools,
                   const SessionTurn& turn, const ResolvedModel& model, const RunScope& scope, const RunSkills& skills,
                   RunKind kind, const std::optional<std::string>& summary) {
  const session::Session& session = turn.session;
  // The tools' root and the working directory are the same folder, the root of the run's scope.
  b.tool_root = scope.root;
  b.dirs = runner.config().settings.dirs;
  b.cwd = scope.root;
  b.mcp_connected = tools.external_mcp.server_names;
  b.mcp_unavailable = tools.external_mcp.unavailable;
  // An empty string means not set, so the build's own default stays for this and for the parameter
  // below.
  if (!turn.reasoning_effort.empty()) b.reasoning_effort = turn.reasoning_effort;
  if (!turn.reasoning_param.empty()) b.reasoning_param = turn.reasoning_param;
  // Only the first folder becomes the build's skills_dir; children receive the whole list through
  // child_run_parts.
  if (!skills.skill_dirs.empty()) b.skills_dir = skills.skill_dirs.front();
  // Onboarding gets an empty list instead of a null pointer.
  b.skills = session.onboarding ? std::make_shared<const std::vector<agent::skills::Skill>>() : skills.skills;
  b.run_trace = turn.trace;
  // The summary has been read and logged for each kind by now, but only an interactive run hands
  // it to the agent.
  if (!kind.non_interactive) b.summary = summary;
  b.thinking = model.model_type == ModelType::Thinking;
  b.file_tools_only = kind.non_interactive;
  b.slack = kind.slack;
  b.schedule = kind.schedule;
  b.vision = model.supports_vision;
  b.connections_failed = tools.no_connections_setup;
  b.file_access = scope.file_access;
}

}  // namespace

uint64_t run_turn_limit(const Config& config, RunKind kind) {
  // The cap binds only a configured count in a flow: 60 becomes 40, 10 stays 10, and no count
  // gives 25. Outside flows 60 stays 60, and no count gives 100.
  if (kind.flow) return config.turn_count ? std::min<uint64_t>(*config.turn_count, kFlowTurnCap) : kFlowTurnDefault;
  return config.turn_count ? *config.turn_count : kTurnDefault;
}

RunBuild run_build_options(AgentRunner& runner, RunTools tools, const SessionTurn& turn, const ResolvedModel& model,
                           const RunScope& scope, const RunSkills& skills, RunKind kind) {
  // Has to come first, since the helpers below fill in the build it creates.
  agent::build::AgentBuild b = base_build(runner, turn.session, kind);
  const std::optional<std::string> summary = latest_summary(turn.session);
  offer_tools(b, runner, tools, turn, model, scope, skills);
  std::string context = prompt_context(turn.session, scope, skills, kind);
  add_hooks(b, runner, turn, kind);
  add_surfaces(b, runner, tools, turn, kind);
  add_run_facts(b, runner, tools, turn, model, scope, skills, kind, summary);
  return RunBuild{std::move(b), std::move(context)};
}

asio::awaitable<Result<llm::Agent>> build_run_agent(AgentRunner& runner, RunTools tools, const SessionTurn& turn,
                                                    const ResolvedModel& model, const RunScope& scope,
                                                    const RunSkills& skills, RunKind kind) {
  // The turn, model, scope and skills are held by reference across the await below, so the caller
  // must keep them alive until this coroutine ends.
  RunBuild options = run_build_options(runner, std::move(tools), turn, model, scope, skills, kind);
  // The scope is const and stays with the caller, so the build is given a copy of the sandbox to
  // own.
  sandbox::Sandbox sandbox = scope.sandbox;
  std::string model_name = parse_stored_model(turn.model).second;
  auto agent = co_await agent::build::build_agent(std::move(options.build), std::move(sandbox), model.model,
                                                  std::move(model_name), runner.config(), std::move(options.context));
  // Logged on success only; an error travels back to the caller in the result.
  if (agent) log::info(kTarget, kBuiltLog);
  co_return agent;
}

}  // namespace tolvo::runner
