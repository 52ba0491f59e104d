// A one-shot wake-up that any thread may deliver to one waiting coroutine,
// with a deadline. The bridge between callbacks on foreign threads (gRPC's
// completion threads, a token setter) and the task that awaits them.
//
// fire() is thread-safe and never blocks; a fire that comes before the wait
// is kept. wait_until() is called at most once, by the owning coroutine, and
// honours the coroutine's cancellation: a terminal cancellation ends the wait
// with operation_aborted, thrown as boost::system::system_error.
#ifndef TOLVO_SRC_MANAGER_WAKE_H_
#define TOLVO_SRC_MANAGER_WAKE_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>

namespace tolvo::manager {

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  // The code wait_until() returns when the deadline passed first.
  static constexpr int kTimedOut = -1;

  // Shared ownership is required: a pending timer keeps the object alive.
  static std::shared_ptr<Wake> make(boost::asio::any_io_executor executor);

  // Delivers `code` (not kTimedOut); only the first delivery counts.
  void fire(int code);

  // The first code delivered, or kTimedOut once `deadline` has passed.
  boost::asio::awaitable<int> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Wake(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)> channel_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_WAKE_H_
