// The `flows` tool: build automation flows (one TRIGGER and step nodes,
// stored as drafts by the workspace manager) from graph ops. Four actions:
// catalog (GetFlowCatalog), test_trigger (TestFlowTrigger), create
// (CreateFlow) and update (UpdateFlow). The ops are opaque here: they are
// forwarded as JSON and the manager's answer is formatted for the model.
// Reading flows belongs to the `workspace` tool. flows::flows_skill is the
// built-in skill that teaches the ops and node configs.
//
// The runner builds one FlowsTool per run; it runs as Gated<FlowsTool>
// (exclusive) and never pauses. Pure helpers and a const tool; thread-safe.
// Texts from the manager have 0x01 replaced with U+FFFD.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_FLOWS_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_FLOWS_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/skills/skill.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

// The call's arguments; JSON null counts as absent. `ops` and `input` keep
// their members in the order they arrived.
struct FlowsArgs {
  std::string action;
  std::optional<std::string> display_name;
  std::optional<std::string> flow_id;
  std::optional<json::OrderedJson> ops;
  std::optional<std::vector<std::string>> providers;
  std::optional<std::string> provider;
  std::optional<std::string> tool;
  std::optional<std::string> connection_id;
  std::optional<json::OrderedJson> input;
  std::optional<std::string> records;
  std::optional<std::vector<std::string>> id;
};

namespace flows {

// The input text of TestFlowTrigger: absent -> "", a string -> itself,
// anything else -> its compact JSON.
std::string input_json(std::optional<json::OrderedJson> input);

// A non-blank string unchanged, a non-empty array as compact JSON, else the
// "ops is required" message.
ToolResult<std::string> ops_json(std::optional<json::OrderedJson> ops);

// The message "{field} is required" when `value` is blank.
ToolResult<void> require_nonempty(std::string_view field, std::string_view value);

// The failure of a flows RPC for `op`: the verbatim "may have saved" text
// when the error's text speaks of a time-out, else "flows(action=op): ...".
ToolError map_flow_rpc_error(std::string_view op, const Error& error);

// The reply text of CreateFlow and UpdateFlow (`head` is used only when applied).
std::string format_flow_tool_result(std::string_view head, const proto::FlowToolResult& result);

// The embedded `__internal_flows/SKILL.md`, front matter included.
std::string_view skill_markdown();

// The built-in `__internal_flows` skill ("internal://flows"), parsed once
// per process; each call returns a copy.
agent::skills::Skill flows_skill();

}  // namespace flows

class FlowsTool {
 public:
  static constexpr std::string_view kName = "flows";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = FlowsArgs;
  // The record's fields in declaration order (their positions when the
  // arguments come as an array).
  static constexpr std::array<std::string_view, 11> kFields{
      "action", "display_name", "flow_id", "ops", "providers", "provider",
      "tool",   "connection_id", "input",  "records", "id"};

  // Every request names the run by `session_id`; `user_id` is the turn's user.
  FlowsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string user_id, std::string session_id)
      : client_(std::move(client)), user_id_(std::move(user_id)), session_id_(std::move(session_id)) {}

  static Result<Args> parse_text(std::string_view arguments);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  boost::asio::awaitable<ToolResult<std::string>> catalog(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> test_trigger(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> create(Args args) const;
  boost::asio::awaitable<ToolResult<std::string>> update(Args args) const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string user_id_;
  std::string session_id_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_FLOWS_H_
