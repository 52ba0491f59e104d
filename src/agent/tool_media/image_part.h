// An image found in a tool output: its base64 data, the file that holds it
// (usually a file of the tool-media store) and its media type.
//
// Plain value; safe to copy and to move between threads.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_IMAGE_PART_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_IMAGE_PART_H_

#include <optional>
#include <string>

namespace tolvo::agent::tool_media {

struct ToolImagePart {
  std::string data;                 // base64, without a data-URL prefix
  std::optional<std::string> path;  // absent when storing failed or there never was a file
  std::string media_type;           // a MIME string: "image/png", "image/jpeg", ...
};

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_IMAGE_PART_H_
