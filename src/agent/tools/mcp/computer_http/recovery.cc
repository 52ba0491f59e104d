/*
 * Decides from the text and JSON of a tool result how a failed click is to be retried and what
 * advice the model gets. Text is lower-cased and searched for known phrases, with refusals of the
 * target tested before delivery failures, because retrying in the foreground can't mend a wrong
 * target. The driver's own escalation advice, when it is present, outweighs those phrases. A
 * caller gets the rungs from the arguments, asks after a failure whether to climb, and builds the
 * repeated call with the foreground mode. Nothing is stored between calls.
 */
#include "src/agent/tools/mcp/computer_http/recovery.h"

#include <array>

#include "lib/base/utf8.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/tools/mcp/json_rpc.h"

namespace tolvo::agent::tools::mcp::computer_http::recovery {

using json::OrderedJson;

// Both hints open with a blank line, which separates them from the JSON body they are appended to.
// The extern declarations in the header give these constants external linkage; without them a
// const at namespace scope would be private to its file.
const std::string_view kExactTargetHint =
    "\n\nTolvo recovery: Cua exact-target refused this window-addressed action (same-PID sibling, wrong owner, "
    "minimized/off-Space, or element outside the target window). Do **not** retry with delivery_mode:\"foreground\" "
    "or bring_to_front \u2014 re-run list_windows / get_window_state, always pass the correct window_id, and "
    "re-target. For keyboard on multi-window apps prefer element_token on the focused field in that window.";

const std::string_view kDeliveryHint =
    "\n\nTolvo recovery: the foreground / bring_to_front retries have already been attempted automatically (see "
    "tolvo_escalation) \u2014 do not repeat them. Re-run get_window_state for a fresh element_token (prefer a labeled "
    "AXButton/AXRow over an unlabeled AXCell) and retry that. If the target is only visible on the screenshot and "
    "missing from labeled elements, use PNG pixel x,y from that screenshot (match screenshot_width/height).";

namespace {

// Must be written in lower case, as they are searched for in lower-cased text. They match anywhere
// in it, also inside a longer word or a JSON string.
constexpr std::array<std::string_view, 9> kRefusalMarkers = {
    "same_pid_keyboard_ambiguity", "window_not_found",           "window_id_not_found",
    "owner_pid_mismatch",          "window_owner_pid_mismatch",  "minimized_or_hidden_window",
    "element_outside_target_window", "ambiguous_window_target",  "off_space_or_ax_unresolved"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The trimmed, lower-cased `target` (else `recommended`) of an escalation object.
std::optional<std::string> escalation_target(const OrderedJson& escalation) {
  if (!escalation.is_object()) return std::nullopt;
  auto it = escalation.find("target");
  // The second key counts only when target is absent. A target that is present but not a string
  // gives no result, even beside a usable recommended.
  if (it == escalation.end()) it = escalation.find("recommended");
  if (it == escalation.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = utf8::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return utf8::ascii_lower(t);
}

// Whether a JSON text may have an "effect" or "escalation" key: a key is
// spelled out or written with \u escapes.
bool may_hold_signals(std::string_view text) {
  return contains(text, "effect") || contains(text, "escalation") || contains(text, "\\u");
}

// Copies `key` of `from` into `to` when present and not null.
void copy_present(const OrderedJson& from, OrderedJson& to, std::string_view key, std::string_view as) {
  // from must be an object here, which both callers have made sure of.
  const auto it = from.find(key);
  if (it != from.end() && !it->is_null()) to[std::string(as)] = *it;
}

}  // namespace

bool is_clickish_action(std::string_view action) {
  return action == "click" || action == "double_click" || action == "right_click";
}

bool rpc_result_is_error(const OrderedJson& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("isError");
  // Compares as JSON, so the string "true" or the number 1 does not count as an error.
  return it != result.end() && *it == true;
}

bool is_exact_target_refusal(std::string_view text) {
  const std::string lower = utf8::ascii_lower(text);
  for (std::string_view marker : kRefusalMarkers) {
    if (contains(lower, marker)) return true;
  }
  return false;
}

bool is_delivery_failure(std::string_view text) {
  const std::string lower = utf8::ascii_lower(text);
  // Goes first because a refused or blocked action may also mention a fresh snapshot, and its text
  // must not pass for a delivery failure.
  if (contains(lower, "tolvo blocked this") || is_exact_target_refusal(lower)) return false;
  if (contains(lower, "axselected")) return true;
  // Either phrase alone is too common; together they mark the failed coordinate click.
  if (contains(lower, "coordinate click") && contains(lower, "fresh snapshot")) return true;
  return contains(lower, "retry after a fresh snapshot");
}

std::optional<std::string_view> click_recovery_hint(std::string_view action, std::string_view output) {
  // This order lets a click whose text fits both kinds get the hint that forbids the foreground
  // retry.
  if (is_exact_target_refusal(output)) return kExactTargetHint;
  if (is_clickish_action(action) && is_delivery_failure(output)) return kDeliveryHint;
  return std::nullopt;
}

// The order of the result is the order of climbing. A click with pid and window_id gives both
// rungs, one with pid alone gives kForeground, and one that already asks for " Foreground " on a
// window gives just kBringToFront. The list is empty when the foreground was asked for and there
// is no window.
std::vector<ClickRung> click_escalation_rungs(const OrderedJson& args) {
  std::vector<ClickRung> rungs;
  bool foreground = false;
  if (args.is_object()) {
    if (const auto mode = args.find("delivery_mode"); mode != args.end() && mode->is_string()) {
      foreground = utf8::ascii_lower(utf8::trim(mode->get_ref<const std::string&>())) == "foreground";
    }
  }
  if (!foreground) rungs.push_back(ClickRung::kForeground);
  if (targeting::effect_target_key(args)) rungs.push_back(ClickRung::kBringToFront);
  return rungs;
}

std::optional<std::string> driver_escalation_target(const OrderedJson& result) {
  if (!result.is_object()) return std::nullopt;
  if (const auto structured = result.find("structuredContent");
      structured != result.end() && structured->is_object()) {
    if (const auto escalation = structured->find("escalation"); escalation != structured->end()) {
      // An unusable value here doesn't end the search; the text items are tried next.
      if (std::optional<std::string> t = escalation_target(*escalation)) return t;
    }
  }
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return std::nullopt;
  for (const OrderedJson& item : *content) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    // Plain prose fails to parse and is passed over, so the first item with a usable escalation
    // decides.
    std::optional<OrderedJson> parsed = json_rpc::parse_object(utf8::trim(text->get_ref<const std::string&>()));
    if (!parsed) continue;
    const auto escalation = parsed->find("escalation");
    if (escalation == parsed->end() || !escalation->is_object()) continue;
    if (std::optional<std::string> t = escalation_target(*escalation)) return t;
  }
  return std::nullopt;
}

bool should_climb_click_ladder(const OrderedJson& result) {
  if (!rpc_result_is_error(result)) return false;
  // The whole result is searched, so that a marker in structuredContent counts as much as one in
  // the text.
  const std::string text = json::dump(result);
  if (is_exact_target_refusal(text) || contains(utf8::ascii_lower(text), "tolvo blocked this")) return false;
  // Advice from the driver settles the matter either way: "pixel" stops the ladder even when the
  // text reads like a delivery failure.
  if (std::optional<std::string> target = driver_escalation_target(result)) return *target == "foreground";
  return is_delivery_failure(text);
}

OrderedJson with_foreground_delivery(const OrderedJson& args) {
  OrderedJson out = args;
  // Replaces a mode that is already set. Arguments that are no object are returned unchanged.
  if (out.is_object()) out["delivery_mode"] = "foreground";
  return out;
}

std::optional<OrderedJson> extract_driver_effect_signals(const OrderedJson* structured, std::string_view output) {
  OrderedJson signals = OrderedJson::object();
  if (structured != nullptr && structured->is_object()) {
    for (std::string_view key : {"effect", "escalation", "verified"}) copy_present(*structured, signals, key, key);
    // A path that is present but null still keeps route from being used, and then neither is
    // reported.
    if (structured->contains("path")) {
      copy_present(*structured, signals, "path", "path");
    } else {
      copy_present(*structured, signals, "route", "path");
    }
  }
  // The output is read only when the structured content gave nothing, so the two sources are never
  // mixed. verified and path are not taken from it.
  if (signals.empty() && may_hold_signals(output)) {
    if (std::optional<OrderedJson> parsed = json_rpc::parse_object(utf8::trim(output))) {
      for (std::string_view key : {"effect", "escalation"}) copy_present(*parsed, signals, key, key);
    }
  }
  if (signals.empty()) return std::nullopt;
  return signals;
}

}  // namespace tolvo::agent::tools::mcp::computer_http::recovery
