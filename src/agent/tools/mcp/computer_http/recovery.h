// Click escalation and delivery recovery: which retries a failed click
// climbs (foreground delivery, then bringing the window to the front),
// whether a failed result justifies the next rung, the hints appended to a
// failed action's text, and the driver's effect signals.
//
// Pure functions over the action name, its arguments and the host's tool
// result; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_RECOVERY_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_RECOVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_http::recovery {

enum class ClickRung {
  kForeground,    // repeat with delivery_mode "foreground"
  kBringToFront,  // bring_to_front the window, then repeat likewise
};

extern const std::string_view kExactTargetHint;
extern const std::string_view kDeliveryHint;

// "click", "double_click", "right_click".
bool is_clickish_action(std::string_view action);

// True for an object whose `isError` is true.
bool rpc_result_is_error(const json::OrderedJson& result);

// The driver refused a window-addressed action (wrong or ambiguous target).
bool is_exact_target_refusal(std::string_view text);

// The driver failed to deliver a click in the background.
bool is_delivery_failure(std::string_view text);

// The exact-target hint for any action, the delivery hint for a clickish
// one; none otherwise.
std::optional<std::string_view> click_recovery_hint(std::string_view action, std::string_view output);

// Foreground unless already asked for, then BringToFront with a window target.
std::vector<ClickRung> click_escalation_rungs(const json::OrderedJson& args);

// The driver's recommended escalation target, lower-cased.
std::optional<std::string> driver_escalation_target(const json::OrderedJson& result);

// Whether a failed click result justifies the next rung.
bool should_climb_click_ladder(const json::OrderedJson& result);

// A copy with delivery_mode "foreground".
json::OrderedJson with_foreground_delivery(const json::OrderedJson& args);

// effect, escalation, verified and path (or route) of the structured
// content, else effect and escalation of the output's JSON; none when empty.
std::optional<json::OrderedJson> extract_driver_effect_signals(const json::OrderedJson* structured,
                                                               std::string_view output);

}  // namespace tolvo::agent::tools::mcp::computer_http::recovery

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_RECOVERY_H_
