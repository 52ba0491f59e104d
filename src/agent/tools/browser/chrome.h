// The `chrome` tool: drives the user's own signed-in Chrome through the
// browser extension. The host talks to no local peer: each call becomes one
// RequestClientTool that the workspace manager relays to the extension, an
// announcement of the pending call (status "paused", no checkpoint, no pause
// flag) and one WaitForToolCallDecision, awaited inside the same call for at
// most the tool-call wait time-out. A call names one action or a stack of up
// to 20 that the extension runs.
//
// Texts that the extension or the manager wrote (results, errors, messages)
// have every 0x01 byte replaced by U+FFFD, so a page cannot pause the turn.
//
// One ChromeTool per run, registered as Gated<ChromeTool> (exclusive, held
// for the whole wait); const and shared by the run's calls. The helpers are
// pure (take_image_parts changes only its argument; building a hybrid output
// writes the images to the tool-media store).
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_CHROME_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_CHROME_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/skills/file.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tools/tool_error.h"
#include "src/config/env.h"
#include "src/session/session.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::browser {

// One step of a stack as the model sent it; other keys of a step are dropped.
struct ChromeStackStepArgs {
  std::string action;
  json::OrderedJson args;  // null when absent
};

// The call's arguments; `extra` holds every other top-level key in arrival order.
struct ChromeArgs {
  std::optional<std::string> action;
  json::OrderedJson args;  // null when absent
  std::optional<std::vector<ChromeStackStepArgs>> actions;
  json::OrderedJson extra = json::OrderedJson::object();

  // `action` (when present), `args`, `actions` (when present), then `extra`.
  json::OrderedJson to_json() const;
};

namespace chrome {

// What goes to the extension: an action name and its arguments object.
struct Dispatch {
  std::string action;
  json::OrderedJson args;
};

// The 21 actions the extension knows, in the order the texts list them.
const std::vector<std::string_view>& known_actions();

// Nothing, or "unknown chrome action {quoted}; expected one of: {names}".
ToolResult<void> ensure_known_action(std::string_view action);

// One action and its merged arguments, or ("stack", {defaults, actions})
// with each step's own arguments unmerged.
ToolResult<Dispatch> validate_dispatch(const ChromeArgs& args);

// The decision read as the model's answer (see the .cc for the table).
ToolResult<std::string> map_chrome_outcome(std::string_view action, std::string_view status, std::string_view output,
                                           std::string_view error, bool timed_out);

// A `base64` string of 32 bytes or more taken out of `value` (an object):
// the member swap-removed, "image_attached": true appended; the MIME type
// from `mimeType`, else `mime_type`, else "image/png".
std::optional<tool_media::ImagePair> take_image_parts(json::OrderedJson& value);

// The extension's result with its screenshots (top level, or in the `result`
// of each `results` element) as a hybrid output; other texts unchanged.
std::string rewrite_chrome_screenshot_result(std::string_view text);

// The built-in skill `__internal_chrome_use` (path "internal://chrome_use"):
// a copy of the document parsed once per process.
agent::skills::Skill chrome_use_skill();

// Whether the session asks for the browser extension: its client kind is
// "chrome_extension" (trimmed), the turn's prompt holds "<<chrome>>" or
// "<<chrome_tab:", or its history, from the oldest entry, has a tool_call
// row naming exactly "chrome" (rows that do not read as {"tool_name": ...}
// are skipped) or a user message holding one of those two tags.
bool session_wants_chrome(const std::optional<std::string>& client_kind, std::string_view prompt,
                          const std::vector<session::SessionMessage>& history);

}  // namespace chrome

class ChromeTool {
 public:
  static constexpr std::string_view kName = "chrome";
  static constexpr bool kCanPauseOrDeny = true;  // it announces a paused call
  using Args = ChromeArgs;

  // `decision_timeout` bounds the wait for the browser's report of a call.
  ChromeTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
             std::string assistant_message_id, config::env::Seconds decision_timeout)
      : client_(std::move(client)),
        session_id_(std::move(session_id)),
        assistant_message_id_(std::move(assistant_message_id)),
        decision_timeout_(decision_timeout) {}

  // Blank text is {}; anything else must be an object whose `action` is a
  // string, `actions` a list of objects with a string `action`.
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  json::OrderedJson parameters() const;
  // Validate, request, announce, wait, map the outcome.
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  config::env::Seconds decision_timeout_;
};

}  // namespace tolvo::agent::tools::browser

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_CHROME_H_
