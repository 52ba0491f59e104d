// Hybrid tool outputs: the JSON text in which a tool result with images
// travels and is stored, {"response": <the tool's result>, "parts": [{"type":
// "image", "mimeType": ..., "path": ...}, ...]}, each image a file of the
// tool-media store; and the notes a tool adds to its output, in band under
// "tolvo_notes" or behind a blank line.
//
// Keys keep their order; removing one moves the last key into its place;
// texts are compact JSON. Thread-safe; storing images writes files.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_HYBRID_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_HYBRID_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/tool_media/image_part.h"

namespace tolvo::agent::tool_media {

// Base64 data (a data-URL prefix allowed) and its MIME string.
using ImagePair = std::pair<std::string, std::string>;

// Stores each image and returns the hybrid output (the response alone, its
// "image_attached" false, when no image could be stored).
std::string build_hybrid_tool_output(json::OrderedJson response, const std::vector<ImagePair>& images);

// The same from image parts; a part with a path is referenced, not stored
// again. Without parts, the response's JSON text unchanged.
std::string build_hybrid_from_image_parts(json::OrderedJson response, const std::vector<ToolImagePart>& parts);

// The final text of both builders.
std::string finalize_hybrid_tool_output(json::OrderedJson response, std::vector<json::OrderedJson> entries,
                                        const std::vector<std::string>& paths);

// `value` with the trimmed notes attached under "tolvo_notes".
json::OrderedJson merge_notes_into_response(json::OrderedJson value, std::string_view notes);

// `text` with the notes attached: inside it when it is JSON, else behind a blank line.
std::string merge_text_and_notes(std::string_view text, std::string_view notes);

// A tool output with the notes attached; a hybrid output keeps them inside "response".
std::string append_tool_notes(std::string_view output, std::string_view notes);

// True for a JSON object with any of the keys that mark a window state or an image.
bool text_looks_like_media(std::string_view text);
// The same test on a parsed value.
bool value_looks_like_media(const json::OrderedJson& value);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_HYBRID_H_
