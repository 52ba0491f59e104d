// The records of a cached window snapshot: the last get_window_state reply
// of each window, by which element tokens and indexes are resolved. The
// transport owns the store; targeting's cache functions fill and read it.
//
// SnapshotStore is thread-safe: its lock is held only for the in-memory
// work of one call, never across a wait.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/vision_scale.h"

namespace tolvo::agent::tools::mcp::computer_http {

// One element of a cached snapshot.
struct CachedElement {
  int64_t element_index = 0;
  std::string element_token;            // as the host gave it
  std::string role;                     // empty when not a string
  std::string label;                    // targeting::element_label
  std::optional<int64_t> parent_index;  // when an integer
  std::optional<json::OrderedJson> frame;
  bool offscreen = false;         // appendix::element_click_flags, first flag
  bool frame_unreliable = false;  // second flag
};

// The last snapshot of one window.
struct SnapshotCache {
  std::string snapshot_id;  // non-empty, "s" and eight lower-case hex digits from the host
  std::vector<CachedElement> elements;  // those with an integer index and a string token, in order
  std::optional<vision_scale::VisionDims> vision;
};

// Snapshots by (process id, window key).
using SnapshotMap = std::map<std::pair<int64_t, std::string>, SnapshotCache>;

// The snapshot cache behind its lock; at most kMaxWindows windows.
class SnapshotStore {
 public:
  static constexpr size_t kMaxWindows = 32;

  // f(map) under the lock; f must not wait.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(map_);
  }

 private:
  std::mutex mu_;
  SnapshotMap map_;
};

}  // namespace tolvo::agent::tools::mcp::computer_http

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_SNAPSHOT_H_
