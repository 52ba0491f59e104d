// The `computer` tool: one desktop action, or an ordered stack of up to 20,
// on the desktop-automation host. Around each action it checks the host's
// policy and the run's app approvals (when it has an approval gate), sends
// every step through the MCP transport's call_tool (for the desktop host:
// the action pipeline), waits for the window to settle between mutating
// steps of a stack (when the desktop transport's settings have
// stack_settle), and hides images from models without vision.
//
//   ComputerDispatchTool tool(transport, vision, actions, arg_docs, gate);
//   std::shared_ptr<llm::Tool> dynamic = into_dynamic(std::move(tool));
//   list.push_back(tool_gate.register_dynamic(std::move(dynamic)));
//
// Failures are texts the model reads exactly as written. A denied app is the
// tool's ordinary output; a pause is a failure holding PAUSED_MARKER and the
// manager's tool-call id, which arms the run's tool gate. Texts from the host
// (results, errors, policy refusals) have every 0x01 byte replaced by U+FFFD,
// so screen content cannot pause the turn.
//
// Thread safety: a ComputerDispatchTool is immutable after construction and
// shared by the run's calls; the tool gate runs them one at a time. State
// lives in the transport and the approval gate.
#ifndef TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_DISPATCH_H_
#define TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_DISPATCH_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/computer/computer_approvals.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::computer {

// Budget of the settle wait after a mutating step of a stack.
inline constexpr std::chrono::milliseconds kStackSettleBudget{600};

// One call of a computer call's list: its action and call arguments.
using ComputerCall = std::pair<std::string, json::OrderedJson>;

class ComputerDispatchTool {
 public:
  static constexpr std::string_view kName = "computer";

  // Keeps the available names of `actions` (non-blank, on the catalog's
  // allowlist, and without vision neither zoom nor get_desktop_state),
  // sorted and unique, and the signatures of kept names. A null gate: no
  // policy or approval checks.
  ComputerDispatchTool(std::shared_ptr<const mcp::McpToolTransport> transport, bool vision,
                       std::vector<std::string> actions, std::map<std::string, std::string> arg_docs,
                       std::shared_ptr<const computer_approvals::ComputerAppGate> gate);

  const std::vector<std::string>& actions() const { return actions_; }
  const std::map<std::string, std::string>& arg_docs() const { return arg_docs_; }

  // Name "computer", the description and the parameter schema.
  llm::ToolDefinition definition_inner() const;

  // One call with its argument text (a JSON object): the output text, or
  // the failure text in a Verbatim ToolError.
  boost::asio::awaitable<ToolResult<std::string>> call(std::string arguments) const;

  // The app checks of one call's list, in order: the stack pid rule, the
  // host's policy per addressed call, the app listing, the gate.
  boost::asio::awaitable<computer_approvals::GateOutcome> authorize_apps(const std::vector<ComputerCall>& calls,
                                                                          std::string raw_arguments) const;

  // One action through the transport: the output, or the failure text.
  boost::asio::awaitable<ToolResult<std::string>> execute_computer_step(std::string action,
                                                                        json::OrderedJson args) const;

 private:
  // Whether the transport is the desktop host's (which serves the policy
  // method, the app listing and stability waits).
  const mcp::ComputerHttpMcpTransport* desktop() const;

  std::shared_ptr<const mcp::McpToolTransport> transport_;
  bool vision_;
  std::vector<std::string> actions_;
  std::map<std::string, std::string> arg_docs_;
  std::shared_ptr<const computer_approvals::ComputerAppGate> gate_;
};

// The availability rule of offered actions.
bool computer_action_available(std::string_view name, bool vision);

// For get_window_state, `include_screenshot` false (a null becomes an
// object holding only it; a non-object is kept under `_invalid_args`);
// every other action's arguments unchanged.
json::OrderedJson apply_non_vision_computer_args(std::string_view action, json::OrderedJson args);

// The tool as the agent loop's dynamic tool: the call's text is read as
// JSON ("failed to parse tool arguments: {}"), null becomes {}, and the
// compact text goes to call(). Its descriptor says it may pause.
std::shared_ptr<llm::Tool> into_dynamic(ComputerDispatchTool tool);

}  // namespace tolvo::agent::tools::computer

#endif  // TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_DISPATCH_H_
