/*
 * Keeps a list of file windows already read and refuses an exact repeat until the path is
 * forgotten. Copies share the list through one pointer, which is why const methods can change it.
 */
#include "src/agent/tools/tool_state.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvo::agent::tools {
namespace {

constexpr const char* kReadBlocked =
    "read blocked: {} (lines {}-{}) was already read and has not been modified since. Use the previous result or "
    "read a different section.";

}  // namespace

ToolState::ToolState(bool dedupe_reads) : inner_(std::make_shared<Inner>()) { inner_->dedupe_reads = dedupe_reads; }

Status ToolState::track_read(std::string_view display_path, size_t start, size_t limit) const {
  // Read without the lock, as only the constructor writes this flag.
  if (!inner_->dedupe_reads) return {};
  // Held over both scan and insertion, so two simultaneous calls for one window cannot both pass.
  std::lock_guard lock(inner_->mu);
  for (const Read& r : inner_->reads) {
    if (r.path == display_path && r.start == start && r.limit == limit) {
      // start + limit, never below start + 1; a huge limit stops at the top.
      const size_t last = std::max(start + 1, limit > SIZE_MAX - start ? SIZE_MAX : start + limit);
      // Converts to 1-based inclusive lines: start 5 with limit 1 gives 6-6, and start 3 with
      // limit 0 gives 4-4.
      return fail(fmt::format(kReadBlocked, display_path, start + 1, last));
    }
  }
  inner_->reads.push_back({std::string(display_path), start, limit});
  return {};
}

void ToolState::untrack_read_path(std::string_view display_path) const {
  std::lock_guard lock(inner_->mu);
  std::erase_if(inner_->reads, [&](const Read& r) { return r.path == display_path; });
}

}  // namespace tolvo::agent::tools
