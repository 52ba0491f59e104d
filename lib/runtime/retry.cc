/*
 * Works out the delay before a re-send by repeated doubling from the first delay, stopping early
 * at the cap.
 */
#include "lib/runtime/retry.h"

#include <algorithm>
#include <limits>

namespace tolvo::runtime {

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int n) {
  if (n < 1 || policy.first_delay.count() <= 0) return std::chrono::milliseconds(0);
  using Rep = std::chrono::milliseconds::rep;
  Rep delay = policy.first_delay.count();
  for (int i = 1; i < n && delay < policy.max_delay.count(); ++i) {
    // Doubling from here would overflow the signed count.
    if (delay > std::numeric_limits<Rep>::max() / 2) return policy.max_delay;
    delay *= 2;
  }
  return std::min(std::chrono::milliseconds(delay), policy.max_delay);
}

}  // namespace tolvo::runtime
