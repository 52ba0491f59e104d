// spawn_child: an awaitable as a deferred operation for a parallel group,
// run as a child coroutine on the caller's executor. It completes with
// (std::exception_ptr, T) (only the exception_ptr for void), like co_spawn.
//
// Use it instead of co_spawn(ex, body, deferred) wherever the operation can
// be cancelled. co_spawn marks its coroutine cancelled when a cancellation
// arrives before the body first ran (on a never-blocking executor the body's
// start is always a post, so the gap is real); its entry point then throws
// operation_aborted from a co_await outside any handler, which ends the
// process. Here a cancellation that arrives early is held and delivered as an
// operation_aborted thrown by the body itself once it starts, so the child
// ends as any cancelled child does. The completion has no associated
// executor, so a later cancellation reaches the running child at once, on
// the strand that emits it, never through a post that could outlive the
// group.
//
// The child carries the TaskLocal of the task that starts the group, unless
// `ex` binds one of its own; the awaiting task resumes with its own.
//
// Thread safety: `ex` must be the executor (strand) of the coroutine that
// awaits the group: cancellations and the child's start then never race.
#ifndef TOLVO_LIB_RUNTIME_CHILD_H_
#define TOLVO_LIB_RUNTIME_CHILD_H_

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>

#include "lib/runtime/task_local.h"
#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

namespace detail {

// What stands between the group's cancellation and co_spawn's. Strand only.
struct ChildGate {
  boost::asio::cancellation_signal inner;  // the slot co_spawn listens on
  bool started = false;
  bool cancelled_early = false;
};

// The outer slot's handler: forwards once the child runs, holds it before.
struct ChildCancel {
  std::shared_ptr<ChildGate> gate;
  void operator()(boost::asio::cancellation_type type) const {
    if (gate->started) {
      gate->inner.emit(type);
    } else if ((type & boost::asio::cancellation_type::terminal) != boost::asio::cancellation_type::none) {
      gate->cancelled_early = true;
    }
  }
};

// co_spawn's completion: the group's handler with the gate's slot and no
// associated executor. It runs in the child's last step and may resume the
// awaiting coroutine there, so the awaiting task's TaskLocal is made current
// for it.
template <class Handler>
struct ChildCompletion {
  Handler handler;
  std::shared_ptr<ChildGate> gate;
  std::shared_ptr<const TaskLocal> parent_local;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return gate->inner.slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    ScopedTaskLocal scoped(parent_local.get());
    std::move(handler)(std::forward<Args>(args)...);
  }
};

template <class T>
boost::asio::awaitable<T> gated_body(std::shared_ptr<ChildGate> gate, boost::asio::awaitable<T> body) {
  gate->started = true;
  if (gate->cancelled_early) throw_operation_aborted();
  co_return co_await std::move(body);
}

template <class T>
struct ChildSignatureOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct ChildSignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using ChildSignature = typename ChildSignatureOf<T>::type;

}  // namespace detail

template <class T>
auto spawn_child(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
  auto start = [ex](auto handler, boost::asio::awaitable<T> b) {
    // Started from the awaiting task's step: the child carries its TaskLocal
    // (or the one `ex` binds).
    std::shared_ptr<const TaskLocal> parent_local = current_task_local_handle();
    boost::asio::any_io_executor child_ex = with_task_local(ex, parent_local);
    auto gate = std::make_shared<detail::ChildGate>();
    auto outer = boost::asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) outer.template emplace<detail::ChildCancel>(detail::ChildCancel{gate});
    boost::asio::co_spawn(child_ex, detail::gated_body<T>(gate, std::move(b)),
                          detail::ChildCompletion<decltype(handler)>{std::move(handler), gate, std::move(parent_local)});
  };
  return boost::asio::async_initiate<decltype(boost::asio::deferred), detail::ChildSignature<T>>(
      std::move(start), boost::asio::deferred, std::move(body));
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_CHILD_H_
