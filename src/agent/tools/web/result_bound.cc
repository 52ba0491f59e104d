#include "src/agent/tools/web/result_bound.h"

#include <utility>

#include "src/agent/tool_media/compact.h"

namespace tolvo::agent::tools::web {

CutText::CutText(size_t limit) : limit_(limit) {}

void CutText::append(std::string_view piece) {
  total_ += piece.size();
  // One byte past the limit tells the marker's writer that the text was cut.
  if (kept_.size() <= limit_) kept_.append(piece.substr(0, limit_ + 1 - kept_.size()));
}

std::string CutText::finish() && {
  if (total_ <= limit_) return std::move(kept_);
  return tool_media::truncate_json_with_marker(kept_, total_, limit_);
}

runtime::AsyncSemaphore& web_calls_in_flight() {
  static runtime::AsyncSemaphore calls(kMaxWebCallsInFlight);
  return calls;
}

}  // namespace tolvo::agent::tools::web
