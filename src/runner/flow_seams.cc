/*
 * Installs three hooks that work in two stages. A hook reads a run's tool context and builds a
 * plain tool from it; the factory it returns then wraps a copy of that tool in the gate it is
 * given. A hook whose tool has nothing to work on returns an empty factory instead.
 */
#include "src/runner/flow_seams.h"

#include <set>
#include <string>
#include <vector>

#include "src/agent/tools/workspace/flows.h"
#include "src/agent/tools/workspace/get_trigger_schema.h"
#include "src/agent/tools/workspace/schedules.h"

namespace tolvo::runner {

void add_flow_seams(RunSeams& seams) {
  namespace tools = agent::tools;
  seams.flows = [](const RunToolContext& c) -> agent::build::ToolFactory {
    tools::workspace::FlowsTool tool(c.client, c.turn->user_id, c.turn->session_id);
    // The factory owns the finished tool and does not capture the context. Each call copies the
    // tool, so the gated instances are separate objects.
    return [tool = std::move(tool)](const tools::ToolGate& gate) {
      return std::make_shared<tools::Gated<tools::workspace::FlowsTool>>(tool, gate);
    };
  };
  seams.get_trigger_schema = [](const RunToolContext& c) -> agent::build::ToolFactory {
    // The integration providers: the catalog's keys (a std::map, so sorted)
    // without the providers of the run's MCP servers.
    std::set<std::string> servers;
    if (c.external_mcp != nullptr) {
      for (const ConnectedMcpServer& s : c.external_mcp->servers) servers.insert(s.name);
    }
    std::vector<std::string> providers;
    // The set-up's actions take precedence over the context's own catalog. With keys github and
    // slack and an MCP server named slack, the list is just github.
    const ActionCatalog* catalog = c.setup != nullptr ? &c.setup->actions : c.catalog.get();
    if (catalog != nullptr) {
      for (const auto& entry : *catalog) {
        if (!servers.contains(entry.first)) providers.push_back(entry.first);
      }
    }
    if (providers.empty()) return {};
    tools::workspace::GetTriggerSchemaTool tool(c.client, std::move(providers));
    return [tool = std::move(tool)](const tools::ToolGate& gate) {
      return std::make_shared<tools::Gated<tools::workspace::GetTriggerSchemaTool>>(tool, gate);
    };
  };
  seams.schedules = [](const RunToolContext& c) -> agent::build::ToolFactory {
    const std::optional<std::string>& project = c.turn->session.project_id;
    // A project id that is present but empty counts as no project.
    if (!project || project->empty()) return {};
    tools::workspace::SchedulesTool tool(c.client, *project, c.turn->session_id, c.turn->assistant_message_id);
    return [tool = std::move(tool)](const tools::ToolGate& gate) {
      return std::make_shared<tools::Gated<tools::workspace::SchedulesTool>>(tool, gate);
    };
  };
}

}  // namespace tolvo::runner
