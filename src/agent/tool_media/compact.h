// Shrinking a tool result to a byte limit while keeping what matters: the
// JSON shapes tools produce are shortened where they matter least (a long
// "text" tree, the structured-elements block of the notes, the tail of the
// largest array, a desktop window state's detail), and only then is the text
// cut, with a visible marker. Cuts fall on UTF-8 character boundaries.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_COMPACT_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_COMPACT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/strict.h"
#include "lib/llm/message.h"

namespace tolvo::agent::tool_media {

// `text` of at most `limit` bytes.
std::string compact_tool_text(std::string_view text, size_t limit);

// A tool result the model has seen already: image parts dropped, data URLs
// and image keys taken out of its texts, each text compacted (to
// `media_limit` for a screen tool, a text naming store files or one that
// looks like media, else to `text_limit`), all joined into one text part.
// Also returns the store files its texts named, sorted and unique, for the
// caller to delete.
std::pair<llm::ToolResultPart, std::vector<std::string>> compact_tool_result_and_collect_media(
    llm::ToolResultPart result, size_t media_limit, size_t text_limit, bool screen_tool);

// The prefix of `text` of at most `bytes` bytes, cut at a character boundary.
std::string_view truncate_chars(std::string_view text, size_t bytes);

// `text` unchanged within `limit`; else its first limit - 80 bytes and the
// cut-output marker naming `reported_len` and `limit`.
std::string truncate_json_with_marker(std::string_view text, size_t reported_len, size_t limit);

// `object` with member `key` cut to the first `k` of `full`, and "truncated",
// "returned" and "total" set.
void apply_truncated_array(json::OrderedJson& object, const std::string& key, const json::OrderedJson& full,
                           size_t k, size_t total);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_COMPACT_H_
