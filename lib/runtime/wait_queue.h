// The FIFO of suspended coroutines under the async primitives (Notify,
// AsyncMutex, AsyncRwLock, the oneshot). A primitive derives from WaitQueue,
// keeps its own state under mu_ and says in take_locked() whether a waiter may
// proceed; WaitQueue parks coroutines, wakes them in arrival order, and takes
// a cancelled waiter out of the queue so that what it waited for goes to the
// next waiter instead of being lost.
//
// Thread safety: every member may be called from any thread. A woken waiter
// is resumed on its own executor, never inside the call that woke it.
// Cancellation must be delivered on the waiter's executor (as spawn() and
// asio's own operators do). The primitive must outlive every wait on it.
#ifndef TOLVO_LIB_RUNTIME_WAIT_QUEUE_H_
#define TOLVO_LIB_RUNTIME_WAIT_QUEUE_H_

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvo::runtime::detail {

struct Waiter;

class WaitQueue {
 public:
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Coroutines parked here now: lets a test see that a waiter has queued.
  size_t waiting();

 protected:
  WaitQueue() = default;
  virtual ~WaitQueue();

  // Returns once take_locked(kind) has succeeded for this caller, after every
  // earlier waiter; throws system_error(operation_aborted) if the wait is
  // cancelled first, in which case nothing was taken.
  boost::asio::awaitable<void> wait(int kind);

  // Wakes, in order, the queued waiters that the state now lets through, then
  // releases `lock` (which must hold mu_). Call after every state change.
  void wake(std::unique_lock<std::mutex> lock);

  // With mu_ held: takes what a waiter of `kind` asks for, if the state
  // allows it now. Only called for a waiter that no earlier waiter precedes.
  virtual bool take_locked(int kind) = 0;

  std::mutex mu_;

 private:
  template <class Handler>
  void park(int kind, Handler handler);
  void cancel(const std::weak_ptr<Waiter>& waiter);
  std::vector<std::shared_ptr<Waiter>> grant_locked();

  std::list<std::shared_ptr<Waiter>> queue_;  // guarded by mu_; arrival order
};

}  // namespace tolvo::runtime::detail

#endif  // TOLVO_LIB_RUNTIME_WAIT_QUEUE_H_
