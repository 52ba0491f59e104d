/*
 * Sets a permit under mu_ before wake(), so a queued or later wait consumes it through
 * take_locked().
 */
#include "lib/runtime/notify.h"

#include <utility>

namespace tolvo::runtime {

void Notify::notify_one() {
  std::unique_lock lock(mu_);
  permit_ = true;
  wake(std::move(lock));
}

boost::asio::awaitable<void> Notify::wait() { return WaitQueue::wait(0); }

bool Notify::take_locked(int) { return std::exchange(permit_, false); }

}  // namespace tolvo::runtime
