// join_all: awaits several awaitables running side by side as children of the
// calling coroutine, on its executor, until every one has ended. None is
// cancelled when another fails; aborting the calling task cancels them all.
// Values come back in argument order whatever the order of completion; void
// operations give std::monostate. If any operation threw, the first such
// exception in argument order is rethrown once all have ended.
//
//   auto [a, b] = co_await join_all(fetch_a(), fetch_b());
//
// Thread safety: a coroutine helper, used from the task that awaits it.
#ifndef TOLVO_LIB_RUNTIME_JOIN_H_
#define TOLVO_LIB_RUNTIME_JOIN_H_

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/child.h"
#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

namespace detail {

template <class Slots, class Errors, size_t... I>
auto take_joined(Slots& slots, const Errors& errors, std::index_sequence<I...>) {
  for (const std::exception_ptr& e : {std::get<I>(errors)...}) {
    if (e) std::rethrow_exception(e);
  }
  return std::make_tuple(std::move(*std::get<I>(slots))...);
}

}  // namespace detail

// Awaits every operation; returns their values in argument order.
template <class... Ts>
boost::asio::awaitable<std::tuple<ValueOf<Ts>...>> join_all(boost::asio::awaitable<Ts>... ops) {
  namespace asio = boost::asio;
  static_assert(sizeof...(Ts) > 0);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::tuple<std::optional<ValueOf<Ts>>...> slots;
  auto run = [&]<size_t... I>(std::index_sequence<I...>) {
    return asio::experimental::make_parallel_group(
        spawn_child(ex, detail::store_value<Ts>(std::get<I>(slots), std::move(ops)))...);
  };
  auto group = run(std::index_sequence_for<Ts...>{});
  auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // done: the completion order, then one exception_ptr per operation.
  auto errors = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::make_tuple(std::get<I + 1>(done)...);
  }(std::index_sequence_for<Ts...>{});
  co_return detail::take_joined(slots, errors, std::index_sequence_for<Ts...>{});
}

// Awaits every operation in `ops`; returns their values in order.
template <class T>
boost::asio::awaitable<std::vector<ValueOf<T>>> join_all(std::vector<boost::asio::awaitable<T>> ops) {
  namespace asio = boost::asio;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<std::optional<ValueOf<T>>> slots(ops.size());
  using Op = decltype(spawn_child(ex, detail::store_value<T>(slots[0], std::move(ops[0]))));
  std::vector<Op> children;
  children.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    children.push_back(spawn_child(ex, detail::store_value<T>(slots[i], std::move(ops[i]))));
  }
  std::vector<ValueOf<T>> values;
  if (children.empty()) co_return values;
  auto group = asio::experimental::make_parallel_group(std::move(children));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  values.reserve(slots.size());
  for (auto& slot : slots) values.push_back(std::move(*slot));
  co_return values;
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_JOIN_H_
