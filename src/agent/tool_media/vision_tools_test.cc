/*
 * Checks the lookup with a table of names and expected answers.
 */
#include "src/agent/tool_media/vision_tools.h"

#include <gtest/gtest.h>

namespace tolvo::agent::tool_media::vision_tools {
namespace {

TEST(VisionTools, ScreenshotToolsByTrimmedName) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"zoom", true}, {"screenshot", true}, {"get_desktop_state", true}, {"computer_zoom", true},
      {"computer_screenshot", true}, {" computer_get_desktop_state\n", true}, {"Screenshot", false},
      {"computer", false}, {"browser_screenshot", false}, {"", false},
  };
  // Outer whitespace is forgiven; another case, an added prefix, a bare "computer" and an empty
  // name are not.
  for (const auto& c : cases) EXPECT_EQ(is_vision_required_tool(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tolvo::agent::tool_media::vision_tools
