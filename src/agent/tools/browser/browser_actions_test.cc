/*
 * Pins the action table from outside: the names and their order against a list written out by
 * hand, then the lookup with and without images. A row added, removed or moved in the table has to
 * be repeated in kNames and in the two counts.
 */
#include "src/agent/tools/browser/browser_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::agent::tools::browser::browser_actions {
namespace {

// The action list as the browser tool spells it out (`wait` after `scroll`,
// `find_on_page` before `handle_dialog`).
const std::vector<std::string_view> kNames = {
    "list_tabs",      "navigate",        "switch_tab",    "close_tabs",   "go_back_or_forward", "screenshot",
    "get_web_content", "read_page",      "click_element", "hover",        "fill_or_select",     "keyboard",
    "scroll",         "wait",            "find_on_page",  "handle_dialog", "drag_and_drop",     "file_upload",
    "evaluate",       "network_requests", "console_messages"};

TEST(BrowserActions, NamesWithAndWithoutImages) {
  EXPECT_EQ(action_names(true), kNames);
  std::vector<std::string_view> without = kNames;
  // Taking the one image action out of the full list also checks that the other names keep their
  // order.
  std::erase(without, "screenshot");
  EXPECT_EQ(action_names(false), without);
  EXPECT_EQ(available_actions(false).size(), 20u);
  EXPECT_EQ(available_actions(true).size(), 21u);
}

// The rows cover trimming, case, the image condition and near misses: "navigate_x" shows that
// starting with a known name is not enough.
TEST(BrowserActions, ResolveHostTool) {
  struct Case {
    std::string action;
    bool images;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {" navigate ", false, "navigate"},
      {"\tconsole_messages\n", true, "console_messages"},
      {"Navigate", true, std::nullopt},
      {"screenshot", true, "screenshot"},
      {"screenshot", false, std::nullopt},
      {"click", true, std::nullopt},
      {"type", true, std::nullopt},
      {"", true, std::nullopt},
      {"navigate_x", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make blanks around an action visible when a row fails.
    EXPECT_EQ(resolve_host_tool(c.action, c.images), c.want) << "'" << c.action << "' images=" << c.images;
  }
}

}  // namespace
}  // namespace tolvo::agent::tools::browser::browser_actions
