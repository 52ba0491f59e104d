/*
 * Answers from one constant table which browser actions may be offered and which host tool an
 * action calls. The listing functions and the lookup apply the same image condition, so a name
 * left out of the listing is also refused when it is called.
 */
#include "src/agent/tools/browser/browser_actions.h"

#include <array>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools::browser::browser_actions {
namespace {

// The catalog's tools in the order its action list spells them out.
constexpr std::array<BrowserAction, 21> kTable{{
    {"list_tabs", "list_tabs", false},
    {"navigate", "navigate", false},
    {"switch_tab", "switch_tab", false},
    {"close_tabs", "close_tabs", false},
    {"go_back_or_forward", "go_back_or_forward", false},
    {"screenshot", "screenshot", true},
    {"get_web_content", "get_web_content", false},
    {"read_page", "read_page", false},
    {"click_element", "click_element", false},
    {"hover", "hover", false},
    {"fill_or_select", "fill_or_select", false},
    {"keyboard", "keyboard", false},
    {"scroll", "scroll", false},
    {"wait", "wait", false},
    {"find_on_page", "find_on_page", false},
    {"handle_dialog", "handle_dialog", false},
    {"drag_and_drop", "drag_and_drop", false},
    {"file_upload", "file_upload", false},
    {"evaluate", "evaluate", false},
    {"network_requests", "network_requests", false},
    {"console_messages", "console_messages", false},
}};

}  // namespace

// The span views static data and stays valid for the whole run, as do the names handed out below.
std::span<const BrowserAction> table() { return kTable; }

std::vector<BrowserAction> available_actions(bool images_allowed) {
  std::vector<BrowserAction> out;
  out.reserve(kTable.size());
  for (const BrowserAction& a : kTable) {
    if (images_allowed || !a.needs_images) out.push_back(a);
  }
  return out;
}

std::vector<std::string_view> action_names(bool images_allowed) {
  std::vector<std::string_view> out;
  out.reserve(kTable.size());
  for (const BrowserAction& a : kTable) {
    // This condition must stay equal to the one in available_actions, or the two lists would no
    // longer match row for row.
    if (images_allowed || !a.needs_images) out.push_back(a.name);
  }
  return out;
}

std::optional<std::string_view> resolve_host_tool(std::string_view action, bool images_allowed) {
  // Only the ends are trimmed: " navigate " matches, "Navigate" does not.
  const std::string_view name = utf8::trim(action);
  for (const BrowserAction& a : kTable) {
    if (a.name != name) continue;
    // The caller gets the same nullopt as for an unknown name and cannot tell the two apart.
    if (a.needs_images && !images_allowed) return std::nullopt;
    return a.host_tool;
  }
  return std::nullopt;
}

}  // namespace tolvo::agent::tools::browser::browser_actions
