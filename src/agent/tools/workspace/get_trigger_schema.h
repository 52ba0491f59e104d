// The `get_trigger_schema` tool: the input schema (filters, poll
// parameters) and output schema (event payload) of integration event
// triggers, looked up by provider and catalog event id. One GetTriggers call
// per distinct provider (case-folded), matches by lower-cased event id, the
// found triggers as indented JSON and a line per miss.
//
// The runner builds it only when the run's integration catalog has a
// provider; it runs as Gated<GetTriggerSchemaTool> (shared). Pure helpers
// and a const tool; thread-safe. Texts from the manager have 0x01 replaced
// with U+FFFD.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_GET_TRIGGER_SCHEMA_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_GET_TRIGGER_SCHEMA_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

struct TriggerRefArgs {
  std::string provider;
  std::string name;  // the catalog event id, not the display label
};

struct GetTriggerSchemaArgs {
  std::vector<TriggerRefArgs> triggers;
};

namespace get_trigger_schema {

// Lower-cased provider -> lower-cased event id -> the found trigger object.
using TriggerIndex = std::unordered_map<std::string, std::unordered_map<std::string, json::OrderedJson>>;

// Empty bytes -> {}; one JSON document -> its value (member order kept);
// a document nested past json::kMaxDepth -> a JSON string of the error naming
// the limit; anything else -> a JSON string of the bytes, invalid UTF-8
// replaced.
json::OrderedJson parse_schema_bytes(std::string_view bytes);

// "trigger(s) not found:\n" and one line per miss (as requested), naming up
// to 20 of the provider's event ids or the `mcp-` hint.
std::string trigger_miss_message(const std::vector<TriggerRefArgs>& misses, const TriggerIndex& index);

}  // namespace get_trigger_schema

class GetTriggerSchemaTool {
 public:
  static constexpr std::string_view kName = "get_trigger_schema";
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = GetTriggerSchemaArgs;

  // `providers` only fill the schema's enum, in the given order.
  GetTriggerSchemaTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::vector<std::string> providers)
      : client_(std::move(client)), providers_(std::move(providers)) {}

  // An object or an array by position, for the list and each of its entries.
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::vector<std::string> providers_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_GET_TRIGGER_SCHEMA_H_
