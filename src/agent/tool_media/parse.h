// Reading images and references out of tool output texts.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_

#include <optional>
#include <string_view>
#include <utility>

#include "lib/json/strict.h"

namespace tolvo::agent::tool_media {

// The JSON object or array at the start of `text` (after leading white
// space) and the rest of the text behind it; nothing when the text does not
// start with one that parses. Only the opening bracket's kind is counted, and
// nothing inside JSON strings.
std::optional<std::pair<json::OrderedJson, std::string_view>> parse_leading_json_object(std::string_view text);

// `text` parsed as one ordered JSON value; nothing when it is not JSON.
std::optional<json::OrderedJson> parse_ordered(std::string_view text);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_
