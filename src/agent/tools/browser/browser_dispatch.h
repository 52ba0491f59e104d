// The `browser` tool: one model-facing tool through which the model drives
// the tabs of the desktop application's in-app browser. Each action of the
// browser action table is checked here (action name, arguments, upload paths
// confined to the project) and forwarded as one "tools/call" to the in-app
// browser host through the shared MCP transport. A call names one action or
// a stack of up to 20 that run one after another and stop at the first
// failure (action_stack.h).
//
//   BrowserDispatchTool tool(transport, /*images_allowed=*/true, project_dir, dirs);
//   std::shared_ptr<llm::Tool> dynamic = std::move(tool).into_dynamic();
//   list.push_back(gate.register_dynamic(std::move(dynamic)));
//
// Texts the host wrote (its replies and errors) have every 0x01 byte replaced
// by U+FFFD, so a page cannot pause the turn; the tool never pauses or denies.
//
// Thread safety: built once per run, then const; any number of calls may run
// at once (the run's gate serialises them). The argument helpers are pure;
// scope_upload_paths queries the file system (links are resolved).
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_DISPATCH_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_DISPATCH_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/agent/tools/tool_error.h"
#include "src/paths/paths.h"

namespace tolvo::agent::tools::browser {

class BrowserDispatchTool {
 public:
  static constexpr std::string_view kName = "browser";

  // The actions are browser_actions::action_names(images_allowed); an empty
  // project_dir is none (uploads are then refused); upload paths are scoped
  // against the host's folders `dirs`.
  BrowserDispatchTool(std::shared_ptr<const mcp::McpToolTransport> transport, bool images_allowed,
                      std::optional<std::filesystem::path> project_dir, paths::UserDirs dirs);

  // Name, description and parameter schema over `action_names` (both enum
  // lists of the schema).
  static llm::ToolDefinition definition_inner(const std::vector<std::string_view>& action_names);
  llm::ToolDefinition definition() const { return definition_inner(action_names_); }

  // The tool as one dynamic tool (not gated: the build registers it through
  // ToolGate::register_dynamic). Arguments are read as JSON ("failed to parse
  // tool arguments: {}" otherwise), null as {}, then run through call.
  std::shared_ptr<llm::Tool> into_dynamic() &&;

  // One call: a single action, or a stack rendered as {"results", ...}.
  boost::asio::awaitable<ToolResult<std::string>> call(std::string arguments) const;

  // One action with its arguments: resolve, validate, scope uploads, send.
  boost::asio::awaitable<ToolResult<std::string>> execute_browser_step(std::string action,
                                                                       json::OrderedJson args) const;

  const std::vector<std::string_view>& action_names() const { return action_names_; }
  bool images_allowed() const { return images_allowed_; }

 private:
  std::vector<std::string_view> action_names_;
  std::shared_ptr<const mcp::McpToolTransport> transport_;
  std::shared_ptr<const std::filesystem::path> project_dir_;  // null: none
  bool images_allowed_;
  std::shared_ptr<const paths::UserDirs> dirs_;  // never null
};

namespace browser_dispatch {

// Nothing, or "args.{key} is required" unless `args[key]` is a string with a
// character that is not white space.
Status require_nonempty_str(const json::OrderedJson& args, std::string_view key);

// The local checks of one action's arguments (by exact action name; other
// actions pass); the failure's message is what the model reads.
Status validate_browser_args(std::string_view action, const json::OrderedJson& args);

// `args` with `path` and each string of `paths` trimmed and resolved inside
// `project_dir` (scoped_tool_path against `dirs`); "{path}: {reason}" on the
// first refusal, "uploads need a project working directory" without a project.
Result<json::OrderedJson> scope_upload_paths(const std::filesystem::path* project_dir, const paths::UserDirs& dirs,
                                             json::OrderedJson args);

}  // namespace browser_dispatch

}  // namespace tolvo::agent::tools::browser

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_DISPATCH_H_
