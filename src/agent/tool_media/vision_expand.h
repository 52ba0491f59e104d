// Tool images on their way to the model. Each request the vision request
// hook sends is reshaped here: the tool results that answer the latest
// assistant message (the ones the model has not seen) show their images to a
// vision model as images, in a user message right after them, and keep a
// sanitised text compacted with a generous limit; every older result, and
// every result for a model without vision, is compacted hard, loses its
// images and has the store files it names deleted, since no later request
// will show them. Images in user messages are dropped for a model without
// vision. Works on the hook's copy; the agent loop's history is not touched.
//
// Called by VisionRequestHook::rewrite on the run task. Thread-safe; reads,
// writes and deletes files of the tool-media store.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_EXPAND_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_EXPAND_H_

#include <optional>
#include <string_view>
#include <vector>

#include "lib/llm/message.h"
#include "lib/llm/request.h"
#include "src/agent/tool_media/image_part.h"
#include "src/agent/tool_media/seen_cache.h"

namespace tolvo::agent::tool_media {

// Limits of tool-result texts, in bytes.
inline constexpr size_t kFreshMediaLimit = 12000;
inline constexpr size_t kFreshTextLimit = 65536;
inline constexpr size_t kSeenMediaLimit = 1500;
inline constexpr size_t kSeenTextLimit = 65536;

// The introduction of the user message that carries tool images.
inline constexpr std::string_view kToolImagesIntro = "[tool screenshot — visual input for the previous tool result]";

// The request with its messages expanded for a model with or without vision;
// seen results come from `seen` when given (the same output, made once).
llm::Request expand_completion_request_with(llm::Request request, bool supports_vision,
                                            SeenResultCache* seen = nullptr);

// The expanded messages (at most twice as many).
std::vector<llm::Message> expand_messages_for_vision_with(std::vector<llm::Message> messages, bool supports_vision,
                                                         SeenResultCache* seen = nullptr);

// An image of a model message as a part without path: base64 data as it is,
// or the payload of an image data URL; nothing for any other URL.
std::optional<ToolImagePart> image_to_tool_part(const llm::ImagePart& image);

// A request shows at most this many tool images, the first ones found; the
// note kImagesLeftOut counts the rest.
inline constexpr size_t kMaxImagesPerRequest = 20;
inline constexpr std::string_view kImagesLeftOut = "[{} more images left out: at most {} images go into one request]";

// What stands for an image that could not be shown, with the reason.
inline constexpr std::string_view kImageLeftOut = "[image left out: {}]";

// The user message showing `parts` to a vision model: the introduction, then
// each image, shrunk to 1568 pixels on its longer side where it is larger; a
// PNG or JPEG that fails to decode or passes a decode limit is the
// kImageLeftOut note instead.
llm::Message user_message_with_tool_images(std::vector<ToolImagePart> parts);

// True for the tools whose results are screens: "chrome", "computer",
// "browser" and the vision-required desktop tools.
bool is_screen_tool(std::string_view name);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_VISION_EXPAND_H_
