// The in-band pause and denial markers. A tool result or error whose text
// holds PAUSED_MARKER followed by a tool call id means the tool waits for the
// user; one holding DENIED_MARKER means the user or a policy denied the call.
// Only this host may write them: tools that relay outside text (a server's,
// a page's, a desktop window's) pass it through neutralize_markers first.
// Safe from any thread.
#ifndef TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_
#define TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_

#include <string>
#include <string_view>

namespace tolvo {

inline constexpr std::string_view PAUSED_MARKER = "\x01tolvo.paused:";
inline constexpr std::string_view DENIED_MARKER = "\x01tolvo.denied";

// `text` with every 0x01 byte replaced by U+FFFD.
inline std::string neutralize_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\x01') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tolvo

#endif  // TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_
