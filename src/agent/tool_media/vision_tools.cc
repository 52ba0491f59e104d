/*
 * Looks a trimmed tool name up in a fixed list.
 */
#include "src/agent/tool_media/vision_tools.h"

#include <array>

#include "lib/base/utf8.h"

namespace tolvo::agent::tool_media::vision_tools {
namespace {

constexpr std::array<std::string_view, 6> kScreenshotTools = {
    "zoom", "screenshot", "get_desktop_state", "computer_zoom", "computer_screenshot", "computer_get_desktop_state",
};

}  // namespace

bool is_vision_required_tool(std::string_view name) {
  std::string_view n = utf8::trim(name);
  for (std::string_view t : kScreenshotTools) {
    // The match is exact and case-sensitive, so "Screenshot" and "browser_screenshot" give false.
    if (n == t) return true;
  }
  return false;
}

}  // namespace tolvo::agent::tool_media::vision_tools
