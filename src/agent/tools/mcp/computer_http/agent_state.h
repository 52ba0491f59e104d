// AgentState: what the desktop tools learn and keep while one agent runs:
// the host's endpoint in use, the request-id counter, the snapshot cache, the
// desktop and zoom vision sizes, the fingerprint store, the capture-hash
// store, the started driver sessions and the cached app listing. One
// ComputerHttpMcpTransport owns one; everything else the transport holds is
// fixed at construction. The action pipeline reaches the snapshot cache,
// vision sizes, capture hashes and sessions through the transport's
// state(); the endpoint, request ids, fingerprints and app listing go
// through the transport's own operations, which stamp them with its clock.
//
// Thread safety: every member may be called from several tasks at once.
// Each piece sits behind a blocking lock of its own (the endpoint behind a
// reader-writer lock, the request ids are an atomic counter), held only for
// the in-memory work of one call, never across a wait; no call holds two.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_AGENT_STATE_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_AGENT_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/runtime/clock.h"
#include "src/agent/tools/mcp/computer_apps.h"
#include "src/agent/tools/mcp/computer_http/snapshot.h"
#include "src/agent/tools/mcp/computer_http/targeting.h"
#include "src/agent/vision_scale.h"

namespace tolvo::agent::tools::mcp {

// Where the host listens: the URL posted to unchanged, and the bearer token.
// Both trimmed and non-empty.
struct BridgeEndpoint {
  std::string url;
  std::string token;
  friend bool operator==(const BridgeEndpoint&, const BridgeEndpoint&) = default;
};

// A window as the stores key it: (process id, window key); see
// targeting::effect_target_key.
using WindowKey = computer_http::targeting::EffectTargetKey;

namespace computer_http {

class AgentState {
 public:
  // Most fingerprints kept; beyond it the one stored longest ago goes.
  static constexpr size_t kMaxFingerprints = 32;
  // Most capture keys kept; a new key beyond it clears the store first.
  static constexpr size_t kMaxCaptureHashes = 64;

  explicit AgentState(std::optional<BridgeEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // --- The host ---

  // A copy of the endpoint in use, or none.
  std::optional<BridgeEndpoint> endpoint() const;
  // Stores `endpoint`, then forgets every started session: another host
  // instance knows none of them.
  void switch_endpoint(const BridgeEndpoint& endpoint);
  // The next JSON-RPC id: 1, 2, ... unique, not ordered across tasks.
  uint64_t next_request_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Driver sessions started on the current endpoint's host.
  bool session_started(const std::string& name) const;
  void mark_session_started(const std::string& name);
  void forget_session(const std::string& name);

  // The last app listing when stamped at most `max_age` before `now` (a
  // stamp in the future counts as age zero).
  std::optional<std::vector<computer_apps::AppRow>> cached_app_rows(runtime::Clock::time_point now,
                                                                    runtime::Clock::duration max_age) const;
  // Replaces the cached listing.
  void cache_app_rows(runtime::Clock::time_point now, std::vector<computer_apps::AppRow> rows);

  // --- What the pipeline learned of the screen ---

  // The snapshot cache, keyed by window; thread-safe itself.
  SnapshotStore& snapshots() { return snapshots_; }

  std::optional<vision_scale::VisionDims> desktop_vision() const;
  void set_desktop_vision(std::optional<vision_scale::VisionDims> dims);
  std::optional<vision_scale::VisionDims> zoom_vision() const;
  void set_zoom_vision(std::optional<vision_scale::VisionDims> dims);

  // Stores stamped `now`; beyond kMaxFingerprints the oldest stamp goes.
  void store_fingerprint(const WindowKey& key, targeting::WindowFingerprint fingerprint,
                         runtime::Clock::time_point now);
  // The stored fingerprint when stamped at most `max_age` before `now`.
  std::optional<targeting::WindowFingerprint> stored_fingerprint(const WindowKey& key, runtime::Clock::time_point now,
                                                                 runtime::Clock::duration max_age) const;
  void forget_fingerprint(const WindowKey& key);

  // Remembers `hash` as the last first-image hash under `key`; true when it
  // equals the one remembered before.
  bool replace_capture_hash(const std::string& key, uint64_t hash);

 private:
  struct StoredFingerprint {
    targeting::WindowFingerprint fingerprint;
    runtime::Clock::time_point stamp;
  };
  struct CachedApps {
    runtime::Clock::time_point stamp;
    std::vector<computer_apps::AppRow> rows;
  };

  mutable std::shared_mutex endpoint_mu_;
  std::optional<BridgeEndpoint> endpoint_;  // guarded by endpoint_mu_
  std::atomic<uint64_t> next_id_{1};

  mutable std::mutex sessions_mu_;
  std::set<std::string> started_sessions_;  // guarded by sessions_mu_

  mutable std::mutex app_rows_mu_;
  std::optional<CachedApps> app_rows_;  // guarded by app_rows_mu_

  SnapshotStore snapshots_;

  mutable std::mutex vision_mu_;
  std::optional<vision_scale::VisionDims> desktop_vision_;  // guarded by vision_mu_
  std::optional<vision_scale::VisionDims> zoom_vision_;     // guarded by vision_mu_

  mutable std::mutex fingerprints_mu_;
  std::map<WindowKey, StoredFingerprint> fingerprints_;  // guarded by fingerprints_mu_

  std::mutex capture_hashes_mu_;
  std::map<std::string, uint64_t> capture_hashes_;  // guarded by capture_hashes_mu_
};

}  // namespace computer_http
}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_AGENT_STATE_H_
