#include "src/runner/integration_seams.h"

#include <utility>

#include "src/agent/integrations/actions.h"
#include "src/agent/tools/actions/connectors.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/agent/tools/actions/tool_search.h"
#include "src/paths/workspace_root.h"

namespace tolvo::runner {
namespace {

namespace actions = agent::integrations::actions;
namespace tools = agent::tools;

constexpr size_t kOnboardingSuggestions = 10;
constexpr size_t kSuggestions = 3;

boost::asio::awaitable<Result<tools::actions::McpToolAnswer>> call_over(std::shared_ptr<const tools::mcp::McpToolTransport> t,
                                                               std::string name, json::OrderedJson arguments) {
  Result<std::pair<std::string, bool>> out = co_await t->call_tool(std::move(name), std::move(arguments));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return tools::actions::McpToolAnswer{std::move(out->first), out->second};
}

}  // namespace

tools::actions::McpToolCaller transport_caller(const ConnectedMcpServer& server) {
  std::shared_ptr<const tools::mcp::McpToolTransport> transport = server.transport;
  return [transport](std::string name, json::OrderedJson arguments) {
    return call_over(transport, std::move(name), std::move(arguments));
  };
}

void add_integration_seams(RunSeams& seams, McpCallerMaker mcp_caller) {
  seams.aggregate_actions = [](const std::vector<proto::Connection>& connections, const ActionCatalog& fetched) {
    return actions::aggregate_actions(connections, fetched);
  };
  seams.mcp_tool_actions = [](std::string_view provider, const std::vector<tools::mcp::McpToolInfo>& list) {
    return actions::mcp_tool_actions(provider, list);
  };
  seams.run_tool = [mcp_caller](const RunToolContext& ctx) -> agent::build::ToolFactory {
    if (ctx.turn == nullptr || !ctx.catalog) return {};
    std::vector<tools::actions::RunToolServer> servers;
    if (ctx.external_mcp != nullptr && mcp_caller) {
      for (const ConnectedMcpServer& s : ctx.external_mcp->servers) {
        if (s.transport) servers.push_back({s.name, mcp_caller(s)});
      }
    }
    auto tool = std::make_shared<const tools::actions::RunTool>(
        ctx.client, ctx.setup != nullptr ? ctx.setup->connections : actions::Connections{}, ctx.catalog,
        std::move(servers),
        tools::actions::RunToolIds{ctx.turn->session_id, ctx.turn->assistant_message_id, ctx.turn->user_message_id},
        paths::default_workspace_root());
    return [tool](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::actions::RunTool>>(*tool, gate);
    };
  };
  seams.tool_search = [](const RunToolContext& ctx) -> agent::build::ToolFactory {
    if (!ctx.catalog || ctx.catalog->empty()) return {};
    // One tool per run: every agent of the run shares its search texts.
    tools::actions::ToolSearchTool tool(ctx.catalog);
    return [tool](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::actions::ToolSearchTool>>(tool, gate);
    };
  };
  seams.connectors = [](const RunToolContext& ctx) -> ConnectorTools {
    if (ctx.turn == nullptr) return {};
    std::vector<std::string> servers;
    std::vector<tools::actions::LeftOutServer> left_out;
    if (ctx.setup != nullptr) {
      for (const auto& u : ctx.setup->unavailable_mcp_servers) left_out.push_back({u.name, u.reason});
    }
    if (ctx.external_mcp != nullptr) {
      servers = ctx.external_mcp->server_names;
      for (const auto& u : ctx.external_mcp->unavailable) left_out.push_back({u.name, u.reason});
    }
    auto state = std::make_shared<const tools::actions::ConnectorRunState>(ctx.setup != nullptr ? &ctx.setup->actions : nullptr,
                                                                  servers, left_out);
    const SessionTurn& turn = *ctx.turn;
    tools::actions::SearchConnectorsTool search(ctx.client, turn.session_id, turn.assistant_message_id, state);
    tools::actions::SuggestConnectorsTool suggest(ctx.client, turn.session_id, turn.assistant_message_id,
                                         turn.user_message_id,
                                         turn.session.onboarding ? kOnboardingSuggestions : kSuggestions,
                                         paths::default_workspace_root());
    ConnectorTools out;
    out.search_connectors = [search](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::actions::SearchConnectorsTool>>(search, gate);
    };
    out.suggest_connectors = [suggest](const tools::ToolGate& gate) -> std::shared_ptr<llm::Tool> {
      return std::make_shared<tools::Gated<tools::actions::SuggestConnectorsTool>>(suggest, gate);
    };
    return out;
  };
}

}  // namespace tolvo::runner
