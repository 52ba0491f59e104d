// The two clean forms of a tool output, neither of which carries base64
// images: the stored form (every image moved into the tool-media store and
// referenced from a hybrid output, so a later turn can still show it to a
// vision model) and the image-free form (images dropped, their store files
// removed, the keys that describe images scrubbed).
//
// The run task stores every tool result text in the stored form; the vision
// expansion applies it to the tool results of each request; the desktop and
// browser tools use the image-free form for models without vision. Never
// fail; thread-safe; they write and remove files of the store.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_SANITIZE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_SANITIZE_H_

#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::tool_media {

// The stored form: a hybrid output whose "parts" entries are {"type",
// "path", "mimeType"}; an output without images unchanged.
std::string sanitize_tool_output_for_storage(std::string_view output);

// The image-free form; the store files the output names or held are removed.
std::string strip_images_from_tool_output(std::string_view output);

// `text` without image keys (scrub_image_keys) when it is JSON or starts
// with a JSON value; otherwise, or when none was found, unchanged.
std::string scrub_image_metadata_from_text(std::string_view text);

// Removes "base64" and "data" holding base64 images, "path" and "paths"
// naming tool images, "parts" holding an image entry, and "image_attached",
// from the object and each nested "response" object. True when any went.
bool scrub_image_keys(json::OrderedJson& value);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_SANITIZE_H_
