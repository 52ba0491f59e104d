// What the web tools hold of an answer. A page or a list of search results
// may be as large as the manager's channel allows (32 MiB), while the model
// sees at most kFreshTextLimit bytes of a fresh result: so each answer is cut
// while it is rendered, never copied whole, and at most kMaxWebCallsInFlight
// calls across the host wait on the manager at once, which bounds the
// answers held in memory together to that many channel-sized messages.
//
// CutText: one task. web_calls_in_flight(): any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_WEB_RESULT_BOUND_H_
#define TOLVO_SRC_AGENT_TOOLS_WEB_RESULT_BOUND_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/runtime/semaphore.h"

namespace tolvo::agent::tools::web {

inline constexpr size_t kMaxWebCallsInFlight = 4;

// A result's text kept up to `limit` bytes as it is appended; what passes the
// limit is only counted. finish() gives the whole text when it fits, else
// the cut text with the truncation marker a long result gets when it reaches
// the model (tool_media::truncate_json_with_marker), naming the whole length.
class CutText {
 public:
  explicit CutText(size_t limit);

  void append(std::string_view piece);
  void append(char c) { append(std::string_view(&c, 1)); }
  std::string finish() &&;

 private:
  size_t limit_;
  size_t total_ = 0;
  std::string kept_;
};

// The calls of webfetch and websearch that wait on the manager now.
runtime::AsyncSemaphore& web_calls_in_flight();

}  // namespace tolvo::agent::tools::web

#endif  // TOLVO_SRC_AGENT_TOOLS_WEB_RESULT_BOUND_H_
