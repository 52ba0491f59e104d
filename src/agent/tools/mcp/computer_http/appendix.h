// Geometry of the desktop host's element frames: whether a reported frame is
// usable and whether an element lies outside its window. An element frame
// has `x`, `y`, width `w` else `width`, height `h` else `height`; a window
// frame (a reply's `window_bounds`) prefers `width` and `height`. Only JSON
// numbers count; the second key of a pair is read when the first is missing
// or not a number.
//
// Beside them, the structured-result appendices: compact digests of a host
// reply's structuredContent (its window list, the elements of one window)
// that the action pipeline appends to the text the model reads. A
// formatter never fails; a shape it does not recognise gives none.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_APPENDIX_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_APPENDIX_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_http::appendix {

// Most ancestors element_click_flags walks through.
inline constexpr int kMaxAncestorSteps = 64;

// The number under `key` of an object, as a float.
std::optional<double> frame_num(const json::OrderedJson& object, std::string_view key);

// True unless the frame is an object whose width and height both exceed 1.
bool frame_is_degenerate(const json::OrderedJson* frame);

// True when both frames are complete and do not overlap (touching an edge
// counts as outside).
bool frame_outside_window(const json::OrderedJson* element_frame, const json::OrderedJson* window_frame);

struct ClickFlags {
  bool offscreen = false;         // the element, or its nearest ancestor with a usable frame, is outside
  bool frame_unreliable = false;  // its own frame has a width or height of at most 1
  friend bool operator==(const ClickFlags&, const ClickFlags&) = default;
};

// Elements of a reply by their integer `element_index` (a later one wins).
using ElementIndex = std::map<int64_t, const json::OrderedJson*>;
ElementIndex index_elements(const json::OrderedJson& elements);

ClickFlags element_click_flags(const json::OrderedJson& element, const ElementIndex& index,
                               const json::OrderedJson* window_frame);

// Most elements the elements digest keeps (on-screen ones first).
inline constexpr size_t kMaxDigestElements = 120;

// "--- windows (...) ---" and the pretty-printed window rows.
std::optional<std::string> format_structured_windows_appendix(const json::OrderedJson* structured);

// "--- structured elements (...) ---" and the compact element digest with
// its off-screen and unreliable-frame marks and the vision-scaling facts.
std::optional<std::string> format_structured_elements_appendix(const json::OrderedJson* structured);

}  // namespace tolvo::agent::tools::mcp::computer_http::appendix

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_APPENDIX_H_
