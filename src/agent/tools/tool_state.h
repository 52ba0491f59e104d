// ToolState: the per-run record of the file windows that `read` has let
// through, so the model is stopped from reading an unchanged window twice.
// `write` and `edit` forget a file's windows when they change it.
//
// A shared handle: copies refer to one record. Thread-safe; the record's
// mutex is held only for one scan and update.
#ifndef TOLVO_SRC_AGENT_TOOLS_TOOL_STATE_H_
#define TOLVO_SRC_AGENT_TOOLS_TOOL_STATE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::agent::tools {

class ToolState {
 public:
  // An empty record; with `dedupe_reads` off nothing is recorded or refused.
  explicit ToolState(bool dedupe_reads);

  // Records the window of `limit` lines from the 0-based line `start` of
  // `display_path`; fails with the read-blocked text when that exact window
  // is already recorded.
  Status track_read(std::string_view display_path, size_t start, size_t limit) const;

  // Forgets every window of `display_path` (compared byte for byte).
  void untrack_read_path(std::string_view display_path) const;

 private:
  struct Read {
    std::string path;
    size_t start;
    size_t limit;
  };
  struct Inner {
    std::mutex mu;
    std::vector<Read> reads;  // guarded by mu, in recording order
    bool dedupe_reads;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_TOOL_STATE_H_
