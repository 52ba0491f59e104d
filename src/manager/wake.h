// A one-shot wake-up that another thread delivers to one waiting coroutine,
// with a deadline. The bridge between callbacks on foreign threads (gRPC's
// completion threads, a token setter) and the task that awaits them.
//
// The wait is one timer of the waiter's executor, armed for the deadline: a
// fire posts one step there that moves the timer's expiry to the past, so a
// wake costs one hop to the waiter and no coroutine of its own. The pending
// wait is the timer's, so an io_context that goes away frees it.
//
// Wake lives on the waiter's side and must be destroyed there (its timer
// belongs to the waiter's io_context). Foreign threads hold a WakeLink
// instead: the waiter detaches it before letting go of the Wake, so a late
// callback, even one after the io_context is gone, touches nothing of asio.
//
// fire() never blocks and never resumes the waiter on the firer's stack; a
// fire that comes before the wait is kept. One wait_until() per Wake, by the
// owning coroutine on the executor given to make(); it honours the
// coroutine's cancellation: a cancellation ends the wait with
// operation_aborted, thrown as boost::system::system_error.
#ifndef TOLVO_SRC_MANAGER_WAKE_H_
#define TOLVO_SRC_MANAGER_WAKE_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/runtime/clock.h"

namespace tolvo::manager {

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  // The code a wait returns when the deadline passed first.
  static constexpr int kTimedOut = -1;

  // Shared ownership is required: a pending timer or fire keeps the object
  // alive. `executor` is the waiting coroutine's.
  static std::shared_ptr<Wake> make(boost::asio::any_io_executor executor);

  // Delivers `code` (not kTimedOut); only the first delivery counts.
  void fire(int code);

  // The first code delivered, or kTimedOut once steady_clock has reached
  // `deadline` (real time).
  boost::asio::awaitable<int> wait_until(std::chrono::steady_clock::time_point deadline);

  // The same with the deadline read on `clock` (a test's clock may be
  // manual).
  boost::asio::awaitable<int> wait_until(runtime::Clock& clock, runtime::Clock::time_point deadline);

 private:
  explicit Wake(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  boost::asio::steady_timer timer_;  // guarded by mu_ (its completion is not)
  std::optional<int> fired_;         // guarded by mu_; the first code delivered
  bool waiting_ = false;             // guarded by mu_; the timer holds the wait
};

// The foreign threads' handle on a Wake. Thread-safe.
class WakeLink {
 public:
  // Publishes `wake` under the lock, so the firing thread sees it whole even
  // when it learns of the link through a library ThreadSanitizer cannot see.
  explicit WakeLink(Wake* wake) {
    std::lock_guard lock(mu_);
    wake_ = wake;
  }

  // Fires the Wake while it is attached; does nothing afterwards.
  void fire(int code);
  // Stops all later fires; called by the waiter before the Wake goes.
  void detach();

 private:
  std::mutex mu_;
  Wake* wake_ = nullptr;  // guarded by mu_; null once detached
};

// Detaches `link` when the waiter's scope ends, however it ends.
class DetachOnExit {
 public:
  explicit DetachOnExit(std::shared_ptr<WakeLink> link) : link_(std::move(link)) {}
  ~DetachOnExit() { link_->detach(); }
  DetachOnExit(const DetachOnExit&) = delete;
  DetachOnExit& operator=(const DetachOnExit&) = delete;

 private:
  std::shared_ptr<WakeLink> link_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_WAKE_H_
