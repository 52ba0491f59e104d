// Which tools answer with screenshots, so that their results are shown to a
// vision model and compacted as media. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_TOOLS_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_TOOLS_H_

#include <string_view>

namespace tolvo::agent::tool_media::vision_tools {

// True when `name`, trimmed, names a tool whose results are screenshots.
bool is_vision_required_tool(std::string_view name);

}  // namespace tolvo::agent::tool_media::vision_tools

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_TOOLS_H_
