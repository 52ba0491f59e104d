// AsyncSemaphore: a count of permits for tasks, held across co_await. It
// bounds how many tasks do one kind of work at once (and so the memory that
// work holds). Acquirers are served strictly in arrival order; a release
// hands its permit straight to the first waiter, so a newcomer cannot
// overtake it.
//
// Thread safety: acquire() may be called from any task; a Permit may be
// released or destroyed on any thread. A cancelled acquire() owns nothing and
// the permit goes to the next waiter. The semaphore must outlive its waiters
// and permits.
#ifndef TOLVO_LIB_RUNTIME_SEMAPHORE_H_
#define TOLVO_LIB_RUNTIME_SEMAPHORE_H_

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/wait_queue.h"

namespace tolvo::runtime {

class AsyncSemaphore : private detail::WaitQueue {
 public:
  using detail::WaitQueue::waiting;  // acquire() calls queued now

  // One permit; returns it when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

    // Returns the permit now; the object then owns nothing.
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    AsyncSemaphore* semaphore_;
  };

  // `permits` tasks may hold a permit at once; at least one.
  explicit AsyncSemaphore(size_t permits);

  // Waits for a permit. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Permit> acquire();

 private:
  bool take_locked(int kind) override;
  void release();

  size_t free_;  // guarded by mu_
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_SEMAPHORE_H_
