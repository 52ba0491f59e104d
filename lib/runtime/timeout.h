// with_timeout: bounds any awaitable by a duration. The operation runs as a
// child of the calling coroutine on the same executor; when the time is up
// it is cancelled and awaited before with_timeout returns, so nothing of it
// is left running. A value that the operation produces wins over the timer,
// even if the timer fired first: a permit or lock it took is never dropped.
//
//   auto r = co_await with_timeout(std::chrono::seconds(30), call());
//   if (!r) ...  // timed out
//
// The duration may be as long as configuration allows (up to 2^64-1
// seconds); the deadline saturates. Aborting the calling task cancels the
// operation too and unwinds with operation_aborted, not a time-out.
//
// Thread safety: a coroutine helper, used from the task that awaits it.
#ifndef TOLVO_LIB_RUNTIME_TIMEOUT_H_
#define TOLVO_LIB_RUNTIME_TIMEOUT_H_

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/deadline.h"
#include "lib/runtime/child.h"
#include "lib/runtime/timer.h"
#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

// The time ran out before the operation produced a value.
struct TimedOut {};

// An operation's value, or TimedOut.
template <class T>
using Timed = std::expected<T, TimedOut>;

// Awaits `op` for at most `limit`. Throws what `op` throws (other than the
// cancellation that the time-out itself causes).
template <class T, class Rep, class Period>
boost::asio::awaitable<Timed<T>> with_timeout(std::chrono::duration<Rep, Period> limit,
                                              boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto deadline = saturating_deadline(std::chrono::steady_clock::now(), limit);
  std::optional<ValueOf<T>> value;
  auto group = asio::experimental::make_parallel_group(
      spawn_child(ex, detail::store_value<T>(value, std::move(op))),
      async_wait_until(ex, deadline, asio::deferred));
  auto [order, op_error, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!op_error) {
    if constexpr (std::is_void_v<T>) {
      co_return Timed<T>{};
    } else {
      co_return Timed<T>(std::in_place, std::move(*value));
    }
  }
  // The timer ran out (rather than being cancelled by an abort of ours) and
  // the operation ended by the cancellation that followed.
  if (!timer_error && detail::is_operation_aborted(op_error)) co_return std::unexpected(TimedOut{});
  std::rethrow_exception(op_error);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_TIMEOUT_H_
