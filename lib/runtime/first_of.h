// first_of: races two awaitables side by side as children of the calling
// coroutine, on its executor, and returns the value of the first to succeed
// as a variant (index 0 for `a`, 1 for `b`; void operations give
// std::monostate). The other is cancelled and awaited before first_of
// returns, so nothing of it is left running. An operation that throws does
// not end the race: the other may still succeed. When both throw, the
// exception of the one that ended first is rethrown; aborting the calling
// task cancels both and unwinds with operation_aborted.
//
//   auto first = co_await first_of(std::move(wait), clock.sleep_for(d));
//   if (first.index() == 1) ...  // the time ran out
//
// Use it instead of Asio's awaitable `||`: that one starts its children with
// co_spawn, whose entry point throws from a co_await nothing catches when the
// cancellation comes before a child's first step, which ends the process.
// Here the children run through spawn_child.
//
// Thread safety: a coroutine helper, used from the task that awaits it.
#ifndef TOLVO_LIB_RUNTIME_FIRST_OF_H_
#define TOLVO_LIB_RUNTIME_FIRST_OF_H_

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/child.h"
#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

// The first of `a` and `b` to succeed.
template <class A, class B>
boost::asio::awaitable<std::variant<ValueOf<A>, ValueOf<B>>> first_of(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Either = std::variant<ValueOf<A>, ValueOf<B>>;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<ValueOf<A>> va;
  std::optional<ValueOf<B>> vb;
  auto group = asio::experimental::make_parallel_group(spawn_child(ex, detail::store_value<A>(va, std::move(a))),
                                                       spawn_child(ex, detail::store_value<B>(vb, std::move(b))));
  auto [order, ea, eb] = co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  for (const std::size_t i : order) {
    if (i == 0 && !ea) co_return Either(std::in_place_index<0>, std::move(*va));
    if (i == 1 && !eb) co_return Either(std::in_place_index<1>, std::move(*vb));
  }
  std::rethrow_exception(order[0] == 0 ? ea : eb);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_FIRST_OF_H_
