// Keys by which the desktop tools address windows and elements, the JSON
// conventions they share, and window fingerprints: a cheap summary of one
// window's accessibility state (title, focused element, a hash over the
// elements, their count) read from a get_window_state reply, compared to
// tell whether an action changed anything.
//
// Conventions: an integer is a JSON number stored as an integer that fits a
// signed 64-bit value (5.0 is not one); a blank string is empty after
// trimming. Hashes are SipHash-1-3 with zero keys, a text fed as its bytes
// and one 0xFF byte, a number as 8 little-endian bytes of a signed 64-bit
// value; they never leave the process.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TARGETING_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TARGETING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_http::targeting {

// The value when it is an integer (see above).
std::optional<int64_t> json_i64(const json::OrderedJson& value);

// `value` rounded toward zero into int64, saturating at the limits (NaN: 0).
int64_t saturating_i64(double value);

// tolvo::debug_quoted: `text` in double quotes, with \" \\ and control
// characters escaped (\n, \r, \t, \u{1b}).
std::string debug_quote(std::string_view text);

// The text naming a window: a number's JSON text, a non-blank string
// trimmed; none for anything else or a null pointer.
std::optional<std::string> window_key(const json::OrderedJson* value);

// The trimmed string of the first present of "label", "name", "title"; a
// present non-string ends the search with "". "" for a non-object.
std::string element_label(const json::OrderedJson& element);

// (process id, window key) of an arguments object: an integer `pid` and a
// `window_id` that gives a window key.
using EffectTargetKey = std::pair<int64_t, std::string>;
std::optional<EffectTargetKey> effect_target_key(const json::OrderedJson& args);

// The hash of the `data` string of a content array's first image item (an
// object with `type` "image", or with `data` and `mimeType` and a `type`
// other than "text"); none when that item's data is not a string.
std::optional<uint64_t> first_image_hash(const json::OrderedJson* content);

// The index of that first image item in `content`; none without one.
std::optional<size_t> first_image_index(const json::OrderedJson& content);

struct WindowFingerprint {
  std::string title;           // trimmed; empty when the reply has none
  std::string focus;           // role, a blank and the quoted label; the role alone without a label
  uint64_t hash = 0;           // over every element's role, label, value and frame, then title and focus
  uint64_t element_count = 0;  // items of `elements`, objects or not

  friend bool operator==(const WindowFingerprint&, const WindowFingerprint&) = default;

  // What changed from `earlier` to `later`, for two fingerprints known to
  // differ: "window title -> \"Sent\", 3 elements added", or
  // "element labels/values/positions changed" when nothing else tells.
  static std::string diff_summary(const WindowFingerprint& earlier, const WindowFingerprint& later);
};

// The fingerprint of a reply's structuredContent; none unless it is an
// object with an `elements` array.
std::optional<WindowFingerprint> fingerprint_from_structured(const json::OrderedJson* structured);

}  // namespace tolvo::agent::tools::mcp::computer_http::targeting

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_TARGETING_H_
