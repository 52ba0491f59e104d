// AsyncMutex: a mutual-exclusion lock for tasks, held across co_await. Lockers
// are served strictly in arrival order; an unlock hands the lock straight to
// the first waiter, so a newcomer cannot overtake it.
//
// Thread safety: lock() may be called from any task; a Guard may be released
// or destroyed on any thread. A cancelled lock() owns nothing and the lock
// goes to the next waiter. The mutex must outlive its waiters and guards.
#ifndef TOLVO_LIB_RUNTIME_MUTEX_H_
#define TOLVO_LIB_RUNTIME_MUTEX_H_

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/wait_queue.h"

namespace tolvo::runtime {

class AsyncMutex : private detail::WaitQueue {
 public:
  using detail::WaitQueue::waiting;  // lock() calls queued now

  // Ownership of the lock; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    // Releases the lock now; the guard then owns nothing.
    void unlock();
    // Whether the guard still owns the lock.
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;

  // Waits for the lock. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock();

  // Takes the lock at once when it is free, never waiting; nullopt while it is
  // held. A free lock has no queued waiters (an unlock hands it straight on),
  // so this never overtakes one.
  std::optional<Guard> try_lock();

 private:
  bool take_locked(int kind) override;
  void unlock();

  bool locked_ = false;  // guarded by mu_
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_MUTEX_H_
