// Notify: a wake-up signal with one stored permit. notify_one() wakes the
// first waiting coroutine; when nobody waits it stores the permit, and the
// next wait() consumes it without suspending. Permits do not add up: two
// notifications while nobody waits wake one later wait. This is the wake-up
// of a loop that re-checks its state after each wake-up, so that a wake-up
// given while the loop is busy is never lost.
//
// Thread safety: notify_one() may be called from any thread or task; wait()
// from any task. A cancelled wait() consumes nothing. A Notify must outlive
// every wait on it.
#ifndef TOLVO_LIB_RUNTIME_NOTIFY_H_
#define TOLVO_LIB_RUNTIME_NOTIFY_H_

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/wait_queue.h"

namespace tolvo::runtime {

class Notify : private detail::WaitQueue {
 public:
  Notify() = default;

  // Wakes the first waiter, or stores the permit if nobody waits.
  void notify_one();

  // Returns once a permit is there, consuming it; waiters are served in
  // arrival order. Throws operation_aborted when cancelled.
  boost::asio::awaitable<void> wait();

 private:
  bool take_locked(int kind) override;

  bool permit_ = false;  // guarded by mu_
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_NOTIFY_H_
