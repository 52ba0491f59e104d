#include "src/runner/run_tools.h"

#include "lib/base/utf8.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/web/git_project.h"
#include "src/config/env.h"
#include "src/agent/session_tools.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;
namespace mcp = agent::tools::mcp;
using agent::build::ToolFactory;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kOmitRunToolLog = "omitting run_tool for non-interactive session kind";
constexpr std::string_view kOmitAskLog = "omitting ask tool for non-interactive session kind";

ToolFactory make(const ToolMaker& maker, const RunToolContext& ctx) { return maker ? maker(ctx) : ToolFactory(); }

bool wants_chrome(const SessionTurn& turn) {
  const session::Session& s = turn.session;
  if (s.client_kind && utf8::trim(*s.client_kind) == "chrome_extension") return true;
  if (turn.prompt.find("<<chrome>>") != std::string::npos) return true;
  if (turn.prompt.find("<<chrome_tab:") != std::string::npos) return true;
  return agent::session_tools::session_requests_chrome(s.messages);
}

}  // namespace

asio::awaitable<RunTools> resolve_run_tools(AgentRunner& runner, std::optional<RunToolSetup> setup,
                                            const SessionTurn& turn, const RunScope& scope, RunKind kind) {
  const RunSeams& seams = runner.seams();
  const session::Session& session = turn.session;
  const std::string kind_text = session.session_kind.value_or("");
  RunTools tools;

  if (kind.interactive) {
    tools.no_connections_setup = !setup.has_value();
  } else {
    setup.reset();
    log::info(kTarget, kOmitRunToolLog, {{"session_id", turn.session_id}, {"session_kind", kind_text}});
  }

  if (!kind.non_interactive) {
    std::vector<mcp::McpServerConfig> servers;
    if (setup) servers = setup->mcp_servers;
    for (mcp::McpServerConfig& s : mcp::McpServerConfig::from_env()) servers.push_back(std::move(s));
    if (seams.connect_external_mcp && !servers.empty()) {
      tools.external_mcp = co_await seams.connect_external_mcp(runner.workers(), std::move(servers));
    }
  }
  if (setup) {
    for (const mcp::UnavailableMcpServer& u : setup->unavailable_mcp_servers) tools.external_mcp.unavailable.push_back(u);
  }

  ActionCatalog catalog = setup ? setup->actions : ActionCatalog{};
  for (const ConnectedMcpServer& server : tools.external_mcp.servers) {
    catalog[server.name] = seams.mcp_tool_actions ? seams.mcp_tool_actions(server.name, server.tools)
                                                  : std::vector<proto::Action>{};
  }
  auto shared_catalog = std::make_shared<const ActionCatalog>(std::move(catalog));
  if (setup) tools.actions = std::make_shared<const ActionCatalog>(setup->actions);
  tools.browser_use_enabled = setup && setup->browser_use_enabled;
  tools.computer_use_enabled = setup && setup->computer_use_enabled;

  RunToolContext ctx;
  ctx.client = runner.client();
  ctx.turn = &turn;
  ctx.scope = &scope;
  ctx.kind = kind;
  ctx.setup = setup ? &*setup : nullptr;
  ctx.external_mcp = &tools.external_mcp;
  ctx.catalog = shared_catalog;

  if (setup || !tools.external_mcp.servers.empty()) {
    tools.run_tool = make(seams.run_tool, ctx);
    if (tools.run_tool) tools.tool_search = make(seams.tool_search, ctx);
  }
  if (!shared_catalog->empty()) tools.catalog = shared_catalog;

  tools.search_memory = make(seams.search_memory, ctx);
  tools.webfetch = make(seams.webfetch, ctx);
  tools.websearch = make(seams.websearch, ctx);
  tools.generate_image = make(seams.generate_image, ctx);
  if (kind.interactive) {
    tools.ask = make(seams.ask, ctx);
  } else {
    log::info(kTarget, kOmitAskLog, {{"session_id", turn.session_id}, {"session_kind", kind_text}});
  }
  if (kind.interactive && setup && seams.connectors) {
    ConnectorTools connectors = seams.connectors(ctx);
    tools.search_connectors = std::move(connectors.search_connectors);
    tools.suggest_connectors = std::move(connectors.suggest_connectors);
  }
  if (kind.interactive && wants_chrome(turn)) tools.chrome = make(seams.chrome, ctx);
  tools.workspace = make(seams.workspace, ctx);
  if (session.project_id) tools.schedules = make(seams.schedules, ctx);
  if (scope.is_git_project) {
    tools.git_project = [client = runner.client(), project = session.project_id.value_or("")](
                            const agent::tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<agent::tools::Gated<agent::tools::web::GitProjectTool>>(
          agent::tools::web::GitProjectTool(client, project), gate);
    };
  }
  tools.flows = make(seams.flows, ctx);
  if (config::env::canvas_enabled() && !kind.slack) tools.canvas = make(seams.canvas, ctx);
  co_return tools;
}

}  // namespace tolvo::runner
