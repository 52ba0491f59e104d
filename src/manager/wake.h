// A one-shot wake-up that another thread delivers to one waiting coroutine,
// with a deadline. The bridge between callbacks on foreign threads (gRPC's
// completion threads, a token setter) and the task that awaits them.
//
// Wake lives on the waiter's side and must be destroyed there (its channel
// belongs to the waiter's io_context). Foreign threads hold a WakeLink
// instead: the waiter detaches it before letting go of the Wake, so a late
// callback, even one after the io_context is gone, touches nothing of asio.
//
// fire() never blocks; a fire that comes before the wait is kept.
// wait_until() is called at most once, by the owning coroutine, and honours
// the coroutine's cancellation: a terminal cancellation ends the wait with
// operation_aborted, thrown as boost::system::system_error.
#ifndef TOLVO_SRC_MANAGER_WAKE_H_
#define TOLVO_SRC_MANAGER_WAKE_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "lib/runtime/clock.h"

namespace tolvo::manager {

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  // The code wait_until() returns when the deadline passed first.
  static constexpr int kTimedOut = -1;

  // Shared ownership is required: a pending timer keeps the object alive.
  static std::shared_ptr<Wake> make(boost::asio::any_io_executor executor);

  // Delivers `code` (not kTimedOut); only the first delivery counts.
  void fire(int code);

  // The first code delivered, or kTimedOut once `clock` has reached
  // `deadline`.
  boost::asio::awaitable<int> wait_until(runtime::Clock& clock,
                                         runtime::Clock::time_point deadline);

 private:
  explicit Wake(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)> channel_;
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
