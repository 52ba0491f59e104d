// A per-call-site rate limit for reports: each site key gets at most `limit`
// reports per 60-second window; the map forgets every key when a new one
// would make it hold more than 1024.
//
// Shared by handle between the client's hooks; allow() locks a mutex for one
// look-up and update, so any thread may call it.
#ifndef TOLVO_SRC_TELEMETRY_THROTTLE_H_
#define TOLVO_SRC_TELEMETRY_THROTTLE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvo::telemetry {

class SiteThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxKeys = 1024;

  explicit SiteThrottle(uint32_t limit) : limit_(limit) {}

  // True when a report for `site` at `now` is within its window's limit (and counts it).
  bool allow(std::string_view site, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    uint32_t count;
  };
  const uint32_t limit_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_THROTTLE_H_
