// The actions of the `browser` tool: a constant table of 21 rows, in the
// order of the browser catalog's tools, each naming the host tool it calls
// and whether it returns an image. Separate from the catalog file: the tool
// takes its actions from here, the catalog only gives the listing's
// allowlist and the logged version.
//
// Pure functions over constant data; any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_ACTIONS_H_
#define TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_ACTIONS_H_

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvo::agent::tools::browser::browser_actions {

struct BrowserAction {
  std::string_view name;       // what the model calls
  std::string_view host_tool;  // what the host is asked to run
  bool needs_images;           // the action returns an image
};

// The whole table, in table order.
std::span<const BrowserAction> table();

// The rows the model may use: all of them, or without images only those
// that return none.
std::vector<BrowserAction> available_actions(bool images_allowed);

// The names of available_actions, in table order.
std::vector<std::string_view> action_names(bool images_allowed);

// The host tool of the trimmed, exactly matching (case-sensitive) action;
// none for an unknown name, and for an image action without images.
std::optional<std::string_view> resolve_host_tool(std::string_view action, bool images_allowed);

}  // namespace tolvo::agent::tools::browser::browser_actions

#endif  // TOLVO_SRC_AGENT_TOOLS_BROWSER_BROWSER_ACTIONS_H_
