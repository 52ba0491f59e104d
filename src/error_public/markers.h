// The in-band pause and denial markers. A tool result or error whose text
// holds PAUSED_MARKER followed by a tool call id means the tool waits for the
// user; one holding DENIED_MARKER means the user or a policy denied the call.
// Constants only; safe from any thread.
#ifndef TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_
#define TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_

#include <string_view>

namespace tolvo {

inline constexpr std::string_view PAUSED_MARKER = "\x01tolvo.paused:";
inline constexpr std::string_view DENIED_MARKER = "\x01tolvo.denied";

}  // namespace tolvo

#endif  // TOLVO_SRC_ERROR_PUBLIC_MARKERS_H_
