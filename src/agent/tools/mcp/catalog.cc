#include "src/agent/tools/mcp/catalog.h"

namespace tolvo::agent::tools::mcp::catalog::allowlist {

const std::set<std::string, std::less<>>& get() {
  static const std::set<std::string, std::less<>> names = {
      "list_tabs",      "navigate",     "switch_tab",       "close_tabs",      "go_back_or_forward",
      "screenshot",     "get_web_content", "read_page",     "click_element",   "hover",
      "wait",           "fill_or_select", "keyboard",       "scroll",          "find_on_page",
      "handle_dialog",  "drag_and_drop", "file_upload",     "evaluate",        "network_requests",
      "console_messages",
  };
  return names;
}

}  // namespace tolvo::agent::tools::mcp::catalog::allowlist
