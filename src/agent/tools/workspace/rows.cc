/*
 * Decides which workspace tools a run gets and builds them from the run's context. A row of the
 * table pairs a tool's name and placement with a predicate over the context and a maker that
 * returns a gated factory. The makers copy ids and the client out of the context, so a tool is
 * bound to one run. A maker may also return an empty factory when the context turns out to have
 * nothing for the tool to work on.
 */
#include "src/agent/tools/workspace/rows.h"

#include <set>

#include "src/agent/tools/workspace/channels.h"
#include "src/agent/tools/workspace/flows.h"
#include "src/agent/tools/workspace/get_trigger_schema.h"
#include "src/agent/tools/workspace/project_chat.h"
#include "src/agent/tools/workspace/proposals.h"
#include "src/agent/tools/workspace/schedules.h"
#include "src/agent/tools/workspace/search_facts.h"
#include "src/agent/tools/workspace/workspace.h"

namespace tolvo::agent::tools::workspace {
namespace {

bool in_project(const RunToolContext& c) { return c.interactive && c.has_project(); }
bool with_project_id(const RunToolContext& c) { return c.interactive && c.project_id.has_value(); }
bool outside_slack(const RunToolContext& c) { return c.interactive && !c.slack; }
// Checks the pointer before the map, so a run without a connections set-up is simply not matched.
bool with_integrations(const RunToolContext& c) {
  return c.interactive && c.setup_actions && !c.setup_actions->empty();
}
// A proposal card is answered by a person and refers to the message that led to it, so scheduled
// runs and runs without a user message are left out.
bool for_proposals(const RunToolContext& c) { return c.interactive && !c.schedule && !c.user_message_id.empty(); }
bool for_instructions(const RunToolContext& c) { return for_proposals(c) && c.has_project(); }
bool for_onboarding(const RunToolContext& c) { return for_proposals(c) && c.onboarding; }

// The values fill the struct by position, so their order must follow the fields of ProposalCtx;
// swapped message ids would still compile.
ProposalCtx proposal_ctx(const RunToolContext& c) {
  return {c.client, c.session_id, c.assistant_message_id, c.user_message_id, c.state_root};
}

ToolFactory make_workspace(const RunToolContext& c) {
  // The ids are moved into the tool below. A missing project id becomes an empty string, since
  // this tool is offered outside projects too.
  actions::RunToolIds ids{c.session_id, c.assistant_message_id, c.user_message_id};
  return gated(WorkspaceTool(c.client, c.project_id.value_or(std::string()), std::move(ids), c.interactive,
                             c.state_root));
}
ToolFactory make_search_memory(const RunToolContext& c) { return gated(SearchFactsTool(c.client, c.session_id)); }
ToolFactory make_project_chat(const RunToolContext& c) {
  return gated(ProjectChatTool(c.client, c.session_id, c.assistant_message_id));
}
ToolFactory make_channels(const RunToolContext& c) {
  return gated(ChannelsTool(c.client, c.session_id, c.assistant_message_id));
}
ToolFactory make_schedules(const RunToolContext& c) {
  // The row's predicate asks just whether project_id is set, so has_project() is tested here as
  // well, before the id is read.
  if (!c.has_project()) return {};
  return gated(SchedulesTool(c.client, *c.project_id, c.session_id, c.assistant_message_id));
}
ToolFactory make_flows(const RunToolContext& c) { return gated(FlowsTool(c.client, c.user_id, c.session_id)); }

// The integration providers: the set-up's providers (a std::map, so sorted)
// without those of the run's MCP servers.
ToolFactory make_get_trigger_schema(const RunToolContext& c) {
  // For example, a set-up with providers a, b and c and an MCP server named b leaves a and c.
  std::set<std::string> servers;
  for (const RunMcpServer& s : c.mcp_servers) servers.insert(s.name);
  std::vector<std::string> providers;
  // The row's predicate requires a non-empty set-up, so the run's own catalog is used only when
  // the maker is called without that check; it must not be null then.
  const ActionCatalog* catalog = c.setup_actions ? c.setup_actions.get() : c.catalog.get();
  for (const auto& entry : *catalog) {
    if (!servers.contains(entry.first)) providers.push_back(entry.first);
  }
  // When the MCP servers cover all the providers there is no schema to offer, so no tool is built.
  if (providers.empty()) return {};
  return gated(GetTriggerSchemaTool(c.client, std::move(providers)));
}

ToolFactory make_update_project_instructions(const RunToolContext& c) {
  return gated(ProjectInstructionsTool(proposal_ctx(c)));
}
ToolFactory make_suggest_action(const RunToolContext& c) {
  // The flag picks the inside or outside variant of the tool, which changes its texts and the
  // actions it accepts.
  return gated(SuggestActionTool(proposal_ctx(c), c.has_project()));
}
ToolFactory make_save_skill(const RunToolContext& c) { return gated(SaveSkillTool(proposal_ctx(c))); }
ToolFactory make_save_project_instructions(const RunToolContext& c) {
  return gated(SaveProjectInstructionsTool(c.client, c.session_id));
}

using enum Section;

// A row's place here is not its order value: search_memory stands second but has order 30 against
// 70 for workspace. The last entry is a skill that comes with the tool, given for flows alone.
// Slack is excluded in two ways, by the predicate for channels and by the slack flag for
// suggest_action.
constexpr ToolRow kRows[] = {
    {WorkspaceTool::kName, {.section = kRun, .order = 70}, interactive_runs, make_workspace, nullptr},
    {SearchFactsTool::kName, {.section = kRun, .order = 30, .clearable = true},
     interactive_runs, make_search_memory, nullptr},
    {ProjectChatTool::kName, {.section = kRun, .order = 80}, in_project, make_project_chat, nullptr},
    {ChannelsTool::kName, {.section = kRun, .order = 90}, outside_slack, make_channels, nullptr},
    {SchedulesTool::kName, {.section = kRun, .order = 100}, with_project_id, make_schedules, nullptr},
    {FlowsTool::kName, {.section = kRun, .order = 120}, interactive_runs, make_flows, flows::flows_skill},
    {GetTriggerSchemaTool::kName, {.section = kCatalog, .order = 30, .clearable = true},
     with_integrations, make_get_trigger_schema, nullptr},
    {ProjectInstructionsTool::kName, {.section = kProposals, .order = 10},
     for_instructions, make_update_project_instructions, nullptr},
    {SuggestActionTool::kName, {.section = kProposals, .order = 20, .slack = false},
     for_proposals, make_suggest_action, nullptr},
    {SaveSkillTool::kName, {.section = kProposals, .order = 30}, for_proposals, make_save_skill, nullptr},
    {SaveProjectInstructionsTool::kName, {.section = kOnboarding, .order = 10, .onboarding_rank = 6},
     for_onboarding, make_save_project_instructions, nullptr},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::workspace
