/*
 * Turns a run's kind, connections set-up and settings into the RunTools value that later steps
 * read. resolve_run_tools first decides whether the set-up may be used, then connects the external
 * MCP servers, merges their actions into the catalog, and finally lets tool_context copy the
 * outcome into the context that the tool rows read. That order matters, since the context is built
 * from the finished fields. prepare_run_tools is separate: it builds tools from a bare context
 * with no session or servers and throws them away.
 */
#include "src/runner/run_tools.h"

#include "src/runner/integration_seams.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;
namespace mcp = agent::tools::mcp;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kOmitRunToolLog = "omitting run_tool for non-interactive session kind";
constexpr std::string_view kOmitAskLog = "omitting ask tool for non-interactive session kind";

// What the rows of the tool table read of this run.
agent::tools::RunToolContext tool_context(AgentRunner& runner, const RunTools& tools, const SessionTurn& turn,
                                          const RunScope& scope, RunKind kind) {
  agent::tools::RunToolContext c;
  c.client = runner.client();
  c.interactive = kind.interactive;
  c.slack = kind.slack;
  c.schedule = kind.schedule;
  c.session_kind = turn.session.session_kind.value_or("");
  c.session_id = turn.session_id;
  c.assistant_message_id = turn.assistant_message_id;
  c.user_message_id = turn.user_message_id;
  c.user_id = turn.user_id;
  c.project_id = turn.session.project_id;
  c.onboarding = turn.session.onboarding;
  c.client_kind = turn.session.client_kind;
  c.prompt = turn.prompt;
  // A pointer, not a copy: the turn must outlive this context and stay where it is, and a reader
  // sees the messages as they are when it looks.
  c.history = &turn.session.messages;
  c.root = scope.root;
  c.state_root = runner.config().settings.dirs.workspace_root;
  c.dirs = runner.config().settings.dirs;
  c.sandbox = scope.sandbox;
  c.is_git_project = scope.is_git_project;
  c.canvas_enabled = runner.config().settings.canvas_enabled;
  c.tool_call_wait_timeout = runner.config().settings.tool_call_wait_timeout;
  // Subagents are on unless the configuration says otherwise.
  c.subagents_enabled = runner.config().subagents.value_or(true);
  if (tools.setup) {
    c.connections = tools.setup->connections;
    c.setup_actions = tools.actions;
    c.setup_left_out = tools.setup->unavailable_mcp_servers;
  }
  if (tools.catalog) c.catalog = tools.catalog;
  for (const ConnectedMcpServer& s : tools.external_mcp.servers) c.mcp_servers.push_back({s.name, transport_caller(s)});
  c.mcp_server_names = tools.external_mcp.server_names;
  c.left_out = tools.external_mcp.unavailable;
  return c;
}

}  // namespace

void prepare_run_tools(const AgentRunner& runner) {
  agent::tools::RunToolContext c;
  c.client = runner.client();
  c.interactive = true;
  c.state_root = runner.config().settings.dirs.workspace_root;
  c.dirs = runner.config().settings.dirs;
  c.canvas_enabled = runner.config().settings.canvas_enabled;
  c.tool_call_wait_timeout = runner.config().settings.tool_call_wait_timeout;
  const agent::tools::ToolGate gate;
  for (const agent::tools::ToolRow& row : runner.seams().tools) {
    if (!row.offered(c)) continue;
    // A row may give an empty factory even though it offered its tool; that one is skipped. The
    // others are called with a default gate and the tool is dropped at once.
    if (agent::tools::ToolFactory made = row.make(c)) (void)made(gate);
  }
}

asio::awaitable<RunTools> resolve_run_tools(AgentRunner& runner, std::optional<RunToolSetup> setup,
                                            const SessionTurn& turn, const RunScope& scope, RunKind kind) {
  const RunSeams& seams = runner.seams();
  const std::string kind_text = turn.session.session_kind.value_or("");
  RunTools tools;

  if (kind.interactive) {
    // Set only for interactive runs, so false can mean either that a set-up exists or that the run
    // may not have one.
    tools.no_connections_setup = !setup.has_value();
  } else {
    setup.reset();
    log::info(kTarget, kOmitRunToolLog, {{"session_id", turn.session_id}, {"session_kind", kind_text}});
  }

  // A different flag from the one above. A kind with both flags false would lose its set-up yet
  // still connect the servers named in the settings.
  if (!kind.non_interactive) {
    std::vector<mcp::McpServerConfig> servers;
    if (setup) servers = setup->mcp_servers;
    for (mcp::McpServerConfig& s : mcp::McpServerConfig::from_settings(runner.config().settings)) servers.push_back(std::move(s));
    if (seams.connect_external_mcp && !servers.empty()) {
      tools.external_mcp = co_await seams.connect_external_mcp(runner.workers(), std::move(servers), runner.config().settings);
    }
  }
  // Must follow the connect step, whose result replaces external_mcp whole and would wipe these
  // entries. It stands outside that block so they are reported even when nothing was connected.
  if (setup) {
    for (const auto& u : setup->unavailable_mcp_servers) tools.external_mcp.unavailable.push_back(u);
  }

  ActionCatalog catalog = setup ? setup->actions : ActionCatalog{};
  for (const ConnectedMcpServer& server : tools.external_mcp.servers) {
    // Assigns, so a server named like a set-up provider replaces its actions: providers a and b
    // with servers b and c give three entries. A server without known actions still gets an empty
    // entry.
    catalog[server.name] = seams.mcp_tool_actions ? seams.mcp_tool_actions(server.name, server.tools)
                                                  : std::vector<proto::Action>{};
  }
  // Holds the set-up's own actions without the servers' additions, so it is made from setup again
  // and not from catalog.
  if (setup) tools.actions = std::make_shared<const ActionCatalog>(setup->actions);
  if (!catalog.empty()) tools.catalog = std::make_shared<const ActionCatalog>(std::move(catalog));
  tools.browser_use_enabled = setup && setup->browser_use_enabled;
  tools.computer_use_enabled = setup && setup->computer_use_enabled;
  if (!kind.interactive) {
    log::info(kTarget, kOmitAskLog, {{"session_id", turn.session_id}, {"session_kind", kind_text}});
  }
  // Moved only now because the lines above still read setup, and before tool_context, which reads
  // tools.setup.
  tools.setup = std::move(setup);
  tools.context = tool_context(runner, tools, turn, scope, kind);
  co_return tools;
}

}  // namespace tolvo::runner
