/*
 * Counts reports per site under one mutex, in windows that start at a site's own first report, not
 * at shared clock boundaries.
 */
#include "src/telemetry/throttle.h"

namespace tolvo::telemetry {

bool SiteThrottle::allow(std::string_view site, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(site));
  if (it != windows_.end()) {
    Window& w = it->second;
    if (now >= w.start && now - w.start >= kWindow) w = {now, 0};
    if (w.count >= limit_) return false;
    ++w.count;
    return true;
  }
  // This also forgets used-up limits: a site refused a moment ago may report again.
  if (windows_.size() >= kMaxKeys) windows_.clear();
  windows_.emplace(std::string(site), Window{now, 1});
  return true;
}

}  // namespace tolvo::telemetry
