// What the search tools (`grep`, `find_files`) share: their pattern compiled
// under a size and a memory limit, the flag that tells their blocking work
// the call was abandoned, and the note on what their walk could not read.
//
// compile_pattern is pure; a StopFlag belongs to one call; Unread to one
// blocking search.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_SEARCH_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_SEARCH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "lib/base/error.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::files::search {

// RE2's work is the pattern's size times the text's: patterns are capped.
inline constexpr size_t kMaxPatternBytes = 4096;
// RE2's max_mem for one pattern: its program and its DFA caches.
inline constexpr int64_t kPatternMemory = int64_t{8} << 20;

// `pattern` compiled with the default options, kPatternMemory and no
// logging. A pattern over kMaxPatternBytes is refused unread; one RE2 does
// not compile fails with `invalid` (a format with one "{}", RE2's reason).
ToolResult<std::shared_ptr<const re2::RE2>> compile_pattern(std::string_view pattern, const char* invalid);

// Set once the call that owns it unwinds (a stop abandons it), so that the
// blocking work it started ends at its next check instead of running on.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~StopFlag() { flag_->store(true, std::memory_order_relaxed); }
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // For the blocking work to keep and test.
  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The walk's error items below the start (a folder that cannot be read, an
// ignore file cut at its cap): how many, and the first one's text with the
// start shown as the tools show paths.
class Unread {
 public:
  void add(const Error& error, std::string_view start, const ShownDir& shown);
  // "" when nothing was left unread; else a paragraph for the end of the answer.
  std::string note() const;

 private:
  size_t count_ = 0;
  std::string first_;
};

}  // namespace tolvo::agent::tools::files::search

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_SEARCH_H_
