/*
 * Holds what one agent has learned of its desktop host, in separate pieces with a lock for each.
 * Getters hand out copies made under the lock, so a caller never holds a reference that another
 * task could change. Time comes in as `now` instead of being read here, so stamps and the later
 * age checks must use the same clock. Expired entries are hidden at lookup, not removed.
 */
#include "src/agent/tools/mcp/computer_http/agent_state.h"

#include <utility>

namespace tolvo::agent::tools::mcp::computer_http {
namespace {

// The age of a stamp at `now`; one in the future counts as zero.
runtime::Clock::duration age(runtime::Clock::time_point now, runtime::Clock::time_point stamp) {
  return now > stamp ? now - stamp : runtime::Clock::duration::zero();
}

}  // namespace

std::optional<BridgeEndpoint> AgentState::endpoint() const {
  std::shared_lock lock(endpoint_mu_);
  return endpoint_;
}

void AgentState::switch_endpoint(const BridgeEndpoint& endpoint) {
  {
    // The inner scope releases this lock before the sessions lock is taken, so the two are never
    // held together and need no locking order.
    std::unique_lock lock(endpoint_mu_);
    endpoint_ = endpoint;
  }
  std::lock_guard lock(sessions_mu_);
  started_sessions_.clear();
}

bool AgentState::session_started(const std::string& name) const {
  std::lock_guard lock(sessions_mu_);
  return started_sessions_.contains(name);
}

void AgentState::mark_session_started(const std::string& name) {
  std::lock_guard lock(sessions_mu_);
  // Marking a name twice changes nothing, and forgetting an unknown one is harmless too.
  started_sessions_.insert(name);
}

void AgentState::forget_session(const std::string& name) {
  std::lock_guard lock(sessions_mu_);
  started_sessions_.erase(name);
}

std::optional<std::vector<computer_apps::AppRow>> AgentState::cached_app_rows(runtime::Clock::time_point now,
                                                                              runtime::Clock::duration max_age) const {
  std::lock_guard lock(app_rows_mu_);
  // An age equal to `max_age` still counts as fresh. A stale listing stays stored, so a later call
  // with a longer limit can still get it.
  if (!app_rows_ || age(now, app_rows_->stamp) > max_age) return std::nullopt;
  return app_rows_->rows;
}

void AgentState::cache_app_rows(runtime::Clock::time_point now, std::vector<computer_apps::AppRow> rows) {
  std::lock_guard lock(app_rows_mu_);
  // Rows and stamp are replaced under one lock, so a reader cannot pair new rows with an old
  // stamp.
  app_rows_ = CachedApps{now, std::move(rows)};
}

std::optional<vision_scale::VisionDims> AgentState::desktop_vision() const {
  std::lock_guard lock(vision_mu_);
  return desktop_vision_;
}

void AgentState::set_desktop_vision(std::optional<vision_scale::VisionDims> dims) {
  // Passing no value clears the stored size.
  std::lock_guard lock(vision_mu_);
  desktop_vision_ = dims;
}

std::optional<vision_scale::VisionDims> AgentState::zoom_vision() const {
  std::lock_guard lock(vision_mu_);
  return zoom_vision_;
}

void AgentState::set_zoom_vision(std::optional<vision_scale::VisionDims> dims) {
  std::lock_guard lock(vision_mu_);
  zoom_vision_ = dims;
}

void AgentState::store_fingerprint(const WindowKey& key, targeting::WindowFingerprint fingerprint,
                                   runtime::Clock::time_point now) {
  std::lock_guard lock(fingerprints_mu_);
  // Storing under a known key overwrites the entry and renews its stamp without growing the map,
  // so only a new key can lead to an eviction.
  fingerprints_[key] = StoredFingerprint{std::move(fingerprint), now};
  if (fingerprints_.size() <= kMaxFingerprints) return;
  auto oldest = fingerprints_.begin();
  for (auto it = fingerprints_.begin(); it != fingerprints_.end(); ++it) {
    // With equal stamps the strict comparison keeps the first in key order. The entry just stored
    // takes part too, and goes if its stamp is the oldest.
    if (it->second.stamp < oldest->second.stamp) oldest = it;
  }
  // A call adds at most one entry, so removing one restores the limit: 33 becomes 32.
  fingerprints_.erase(oldest);
}

std::optional<targeting::WindowFingerprint> AgentState::stored_fingerprint(const WindowKey& key,
                                                                           runtime::Clock::time_point now,
                                                                           runtime::Clock::duration max_age) const {
  std::lock_guard lock(fingerprints_mu_);
  const auto it = fingerprints_.find(key);
  if (it == fingerprints_.end() || age(now, it->second.stamp) > max_age) return std::nullopt;
  return it->second.fingerprint;
}

void AgentState::forget_fingerprint(const WindowKey& key) {
  std::lock_guard lock(fingerprints_mu_);
  fingerprints_.erase(key);
}

// Comparison and overwrite share one lock, so each caller is compared with the hash stored just
// before its own.
bool AgentState::replace_capture_hash(const std::string& key, uint64_t hash) {
  std::lock_guard lock(capture_hashes_mu_);
  const auto it = capture_hashes_.find(key);
  if (it != capture_hashes_.end()) {
    // Must be computed before the overwrite, or the result would always be true.
    const bool same = it->second == hash;
    it->second = hash;
    return same;
  }
  // Known keys have returned above, so only a new key clears the store. With 64 stored, the 65th
  // ends up alone, and the next capture under a dropped key reports false even if its image is
  // unchanged.
  if (capture_hashes_.size() >= kMaxCaptureHashes) capture_hashes_.clear();
  capture_hashes_.emplace(key, hash);
  return false;
}

}  // namespace tolvo::agent::tools::mcp::computer_http
