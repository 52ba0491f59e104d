// The run's action catalog: the actions of the workspace's connected
// integrations and the tools of the run's external MCP servers, by provider,
// and what works on it and on the run's connection list: the connection
// index, the provider/connection check with its corrective messages, the
// required-input check, and the description and parameters of `run_tool`.
//
// The runner builds the catalog once per run (aggregate_actions, then one
// mcp_tool_actions per server) and shares it read-only with run_tool,
// tool_search and the connector tools. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_ACTIONS_H_
#define TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_ACTIONS_H_

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.h"
#include "proto/proto.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/agent/tools/table.h"

namespace tolvo::agent::tools::integrations::actions {

// Provider -> its actions (tools/table.h). Each provider's actions are
// sorted by name (stable, bytewise) and never de-duplicated: equal and empty
// names stay.
using tools::ActionCatalog;
using SharedCatalog = std::shared_ptr<const ActionCatalog>;

// Trimmed provider -> trimmed connection ids; blank ones are left out.
using ConnectionIndex = std::map<std::string, std::set<std::string>>;

using Connections = std::vector<proto::Connection>;

// A schema parsed from its bytes; none when the bytes are empty, not JSON, or
// nested deeper than kMaxSchemaDepth arrays and objects (a third-party schema
// must not exhaust the stack of the walks below).
inline constexpr int kMaxSchemaDepth = 128;
std::optional<json::OrderedJson> parse_schema(std::string_view bytes);

// The integrations' catalog: `fetched` holds one entry per provider (an empty
// list when its GetActions failed); actions disabled on any connection of a
// provider are dropped for the whole provider.
ActionCatalog aggregate_actions(const Connections& connections,
                                const std::map<std::string, std::vector<proto::Action>>& fetched);

// The tools of the MCP server `server` (its catalog name) as actions, in
// list order, schemas as compact JSON (empty when too deep to write).
std::vector<proto::Action> mcp_tool_actions(std::string_view server, const std::vector<tools::mcp::McpToolInfo>& tools);

ConnectionIndex connections_by_provider(const Connections& connections);

// None when the trimmed pair is in the index; else the corrective message.
std::optional<std::string> validate_run_tool_connection(std::string_view provider, std::string_view connection_id,
                                                        const ConnectionIndex& index);

// The required input keys of `action` that `input` lacks (or holds as a
// null the property does not allow), in `required` order.
std::vector<std::string> missing_required_inputs(const proto::Action& action, const json::OrderedJson& input);

// Whether a property schema admits null (nullable, type null, anyOf/oneOf).
bool allows_null(const json::OrderedJson& schema);

// The description of `run_tool` (without its closing paragraph).
std::string build_run_tool_description(const Connections& connections, const ActionCatalog& catalog);

// What the schema of `run_tool` reads of the connections and the catalog.
struct RunToolSchemaInputs {
  std::set<std::string> connection_ids;
  std::set<std::string> providers;
  bool operator==(const RunToolSchemaInputs&) const = default;
};
RunToolSchemaInputs run_tool_schema_inputs(const Connections& connections, const ActionCatalog& catalog);

// The JSON Schema of `run_tool`'s arguments.
json::OrderedJson build_run_tool_schema(const RunToolSchemaInputs& inputs);
json::OrderedJson build_run_tool_schema(const Connections& connections, const ActionCatalog& catalog);

// A provider written as this prefix and a provider's name means that provider.
inline constexpr std::string_view kInternalPrefix = "__internal_";

// Whether `value` nests at most `max_depth` arrays and objects (iterative).
bool depth_within(const json::OrderedJson& value, int max_depth);

}  // namespace tolvo::agent::tools::integrations::actions

#endif  // TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_ACTIONS_H_
