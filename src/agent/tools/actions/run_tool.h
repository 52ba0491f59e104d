// The `run_tool` tool: runs one action of a connected integration (the
// workspace manager runs it: RunAction) or one tool of a run's external MCP
// server (the manager authorises it: AuthorizeMcpTool; the tool then calls
// the server). Either answer may hold the call back for a person's approval:
// the tool then announces the paused call, writes the session's "run_tool"
// checkpoint and fails with PAUSED_MARKER and the manager's tool-call id.
//
// Checks before anything is sent: provider and name present, the provider
// connected, the action known (with corrective texts), required inputs
// present, and on the integration path a connection id of the provider.
//
// Texts from integrations and MCP servers reach the model with every 0x01
// byte replaced by U+FFFD: only this host may write the pause and denial
// markers, so a result cannot pause the turn on a call that does not exist.
//
// One RunTool per run, registered as Gated<RunTool> (exclusive); const and
// shared by the run's calls. Checkpoint files are written on the blocking pool.
#ifndef TOLVO_SRC_AGENT_TOOLS_ACTIONS_RUN_TOOL_H_
#define TOLVO_SRC_AGENT_TOOLS_ACTIONS_RUN_TOOL_H_

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "lib/llm/tool_schema.h"
#include "src/agent/tools/integrations/actions.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::actions {

namespace run_tool {

// "Tool call denied ({code}): {message}" with the defaults "denied" and
// "tool call denied"; logs the denial (code and message only).
std::string format_policy_denied(std::string_view decision_code, std::string_view message);

// The reply for an action called without some required inputs: the head,
// then the action's full rendering, or its Input section, or neither, so
// that the text stays within 2000 bytes.
std::string missing_input_error(const proto::Action& action, const std::vector<std::string>& missing);

// `text` with every 0x01 byte replaced by U+FFFD.
std::string neutralize_markers(std::string_view text);

}  // namespace run_tool

// What one MCP tool call answered: its text and whether it reports an error.
struct McpToolAnswer {
  std::string text;
  bool is_error = false;
};

// Calls tool `name` of one MCP server with `arguments` (JSON-RPC tools/call);
// fails with the transport's error text.
using McpToolCaller =
    std::function<boost::asio::awaitable<Result<McpToolAnswer>>(std::string name, json::OrderedJson arguments)>;

// A run's MCP server as run_tool reaches it: its catalog name and its caller.
struct RunToolServer {
  std::string name;  // "mcp_" + the server's identifier name
  McpToolCaller call;
};

struct RunToolArgs {
  std::optional<std::string> provider;
  std::optional<std::string> name;
  std::optional<std::string> connection_id;
  json::OrderedJson input;              // null when absent
  std::optional<bool> needs_approval;
};

struct RunToolIds {
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
};

class RunTool {
 public:
  static constexpr std::string_view kName = "run_tool";
  static constexpr bool kCanPauseOrDeny = true;  // approvals
  using Args = RunToolArgs;

  // `checkpoint_root` is where the session's pause checkpoint lives (the
  // workspace root).
  RunTool(std::shared_ptr<manager::WorkspaceManagerClient> client, const integrations::actions::Connections& connections,
          integrations::actions::SharedCatalog catalog, std::vector<RunToolServer> servers, RunToolIds ids,
          std::filesystem::path checkpoint_root);

  // Lenient: one JSON value; non-object values and members of other types
  // read as absent; a repeated key's later value counts; key order kept.
  static Result<Args> parse_text(std::string_view arguments);
  std::string_view description() const { return description_; }
  // Built once with the tool: its copies share it.
  llm::ToolSchema parameters() const { return schema_; }
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  // None when the action may run; else the corrective text.
  std::optional<std::string> check_action(std::string_view provider, std::string_view name,
                                          const json::OrderedJson& input) const;
  bool is_known_provider(std::string_view provider) const;

 private:
  boost::asio::awaitable<ToolResult<std::string>> call_integration(std::string provider, std::string name,
                                                                   json::OrderedJson input, bool approval_not_needed,
                                                                   std::string connection_id) const;
  boost::asio::awaitable<ToolResult<std::string>> call_mcp(const McpToolCaller& caller, std::string provider,
                                                           std::string name, json::OrderedJson input,
                                                           bool approval_not_needed) const;
  // Announces the paused call, writes the checkpoint, returns the marker error.
  boost::asio::awaitable<ToolResult<std::string>> pause(std::string tool_arguments, std::string tool_call_id,
                                                        std::string_view warning) const;
  boost::asio::awaitable<void> clear_checkpoint() const;

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string description_;
  llm::ToolSchema schema_;
  integrations::actions::SharedCatalog catalog_;
  std::map<std::string, McpToolCaller> mcp_;
  integrations::actions::ConnectionIndex connections_;
  RunToolIds ids_;
  std::filesystem::path checkpoint_root_;
};

}  // namespace tolvo::agent::tools::actions

#endif  // TOLVO_SRC_AGENT_TOOLS_ACTIONS_RUN_TOOL_H_
