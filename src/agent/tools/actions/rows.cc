/*
 * Ties four tools to a run's context. A row names a tool, gives its placement, and holds a
 * predicate that says whether the run is offered it and a maker that builds its ToolFactory. The
 * predicates only read the context; the makers do the building and may return an empty factory for
 * a run that was offered the tool. A factory that is not empty is later called with a ToolGate to
 * get the tool itself.
 */
#include "src/agent/tools/actions/rows.h"

#include "src/agent/tools/actions/connectors.h"
#include "src/agent/tools/actions/run_tool.h"
#include "src/agent/tools/actions/tool_search.h"

namespace tolvo::agent::tools::actions {
namespace {

namespace asio = boost::asio;

constexpr size_t kOnboardingSuggestions = 10;
constexpr size_t kSuggestions = 3;

// Only the presence of a server counts here, not its `call`; make_run_tool looks at that.
bool with_catalog(const RunToolContext& c) { return c.interactive && (c.setup_actions || !c.mcp_servers.empty()); }
bool with_setup(const RunToolContext& c) { return c.interactive && c.setup_actions != nullptr; }

// A coroutine, so the caller is taken by value: its frame then owns the function until the answer
// is in.
asio::awaitable<Result<McpToolAnswer>> call_server(McpCall call, std::string name, json::OrderedJson arguments) {
  Result<std::pair<std::string, bool>> out = co_await call(std::move(name), std::move(arguments));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return McpToolAnswer{std::move(out->first), out->second};
}

ToolFactory make_run_tool(const RunToolContext& c) {
  std::vector<RunToolServer> servers;
  for (const RunMcpServer& s : c.mcp_servers) {
    // Calling an empty std::function throws, so a server without a caller never gets into the
    // tool's map.
    if (!s.call) continue;
    servers.push_back({s.name, [call = s.call](std::string name, json::OrderedJson arguments) {
                         return call_server(call, std::move(name), std::move(arguments));
                       }});
  }
  auto tool = std::make_shared<const RunTool>(c.client, c.connections, c.catalog, std::move(servers),
                                              RunToolIds{c.session_id, c.assistant_message_id, c.user_message_id},
                                              c.state_root);
  // The RunTool is built once, when the row's maker runs. Each call of the factory copies it into
  // a new Gated with that call's gate, so the description and schema are not built again.
  return [tool](const ToolGate& gate) -> std::shared_ptr<llm::Tool> {
    return std::make_shared<Gated<RunTool>>(*tool, gate);
  };
}

ToolFactory make_tool_search(const RunToolContext& c) {
  // An empty catalog leaves nothing to search. The catalog pointer is dereferenced, so it must be
  // set.
  if (c.catalog->empty()) return {};
  // One tool per run: every agent of the run shares its search texts.
  return gated(ToolSearchTool(c.catalog));
}

ToolFactory make_search_connectors(const RunToolContext& c) {
  std::vector<UnavailableMcpServer> left_out = c.setup_left_out;
  left_out.insert(left_out.end(), c.left_out.begin(), c.left_out.end());
  auto state = std::make_shared<const ConnectorRunState>(c.setup_actions.get(), c.mcp_server_names, left_out);
  return gated(SearchConnectorsTool(c.client, c.session_id, c.assistant_message_id, std::move(state)));
}

ToolFactory make_suggest_connectors(const RunToolContext& c) {
  return gated(SuggestConnectorsTool(c.client, c.session_id, c.assistant_message_id, c.user_message_id,
                                     c.onboarding ? kOnboardingSuggestions : kSuggestions, c.state_root));
}

using enum Section;

constexpr ToolRow kRows[] = {
    {RunTool::kName, {.section = kCatalog, .order = 10, .onboarding_rank = 4, .clearable = true},
     with_catalog, make_run_tool, nullptr},
    {ToolSearchTool::kName, {.section = kCatalog, .order = 20, .onboarding_rank = 5, .clearable = true},
     with_catalog, make_tool_search, nullptr},
    {SearchConnectorsTool::kName, {.section = kCatalog, .order = 40, .onboarding_rank = 2},
     with_setup, make_search_connectors, nullptr},
    {SuggestConnectorsTool::kName, {.section = kCatalog, .order = 50, .onboarding_rank = 3},
     with_setup, make_suggest_connectors, nullptr},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole program.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::actions
