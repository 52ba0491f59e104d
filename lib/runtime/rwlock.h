// AsyncRwLock: a fair reader-writer lock for tasks, held across co_await.
// Any number of readers or one writer hold it at a time. Requests are served
// in arrival order: a waiting writer holds back every reader that comes after
// it, so a stream of readers cannot starve a writer; readers that queued
// together behind a writer are let in together when it leaves.
//
// Thread safety: lock() and lock_shared() may be called from any task; a
// Guard may be released or destroyed on any thread. A cancelled request owns
// nothing, and the requests queued behind it move up (readers behind a
// cancelled writer get in at once if only readers hold the lock). The lock
// must outlive its waiters and guards.
#ifndef TOLVO_LIB_RUNTIME_RWLOCK_H_
#define TOLVO_LIB_RUNTIME_RWLOCK_H_

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/wait_queue.h"

namespace tolvo::runtime {

class AsyncRwLock : private detail::WaitQueue {
 public:
  // A shared or exclusive hold on the lock; released when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    // Releases the hold now; the guard then owns nothing.
    void unlock();
    // Whether the guard still holds the lock.
    bool owns_lock() const { return lock_ != nullptr; }
    // Whether the hold is exclusive (a writer's).
    bool exclusive() const { return exclusive_; }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_;
    bool exclusive_;
  };

  AsyncRwLock() = default;

  // Waits for a shared hold. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock_shared();

  // Waits for the exclusive hold. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock();

  // Coroutines queued for a hold now; lets a test see that one waits.
  using detail::WaitQueue::waiting;

 private:
  enum Kind { kShared, kExclusive };

  bool take_locked(int kind) override;
  void unlock(bool exclusive);

  int readers_ = 0;     // guarded by mu_
  bool writer_ = false;  // guarded by mu_
};

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_RWLOCK_H_
