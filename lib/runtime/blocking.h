// run_blocking: runs a blocking function (file-tree hashing, archive
// extraction, searches, file-system calls) on the runtime's blocking pool, so
// that it never holds up a worker thread, and resumes the awaiting coroutine
// on its own executor with the function's result.
//
//   auto work = [root] { return hash_tree(root); };
//   Result<Digest> d = co_await run_blocking(std::move(work));
//
// Name the function first, as above: GCC 12 destroys a capturing lambda (or
// any brace-initialised temporary) twice when it is a temporary in the same
// expression as co_await.
//
// If the awaiting task is aborted, the coroutine unwinds at once; the function
// runs on to completion on the pool and its result is dropped there. An
// exception thrown by the function is rethrown in the awaiting coroutine.
//
// The pool is the one the Runtime installed for the coroutine's execution
// context. Awaiting run_blocking on a context without one (a bare
// io_context) is a programming error and throws std::logic_error: a pool of
// its own could still be posting to the context after that was destroyed.
//
// `f` runs with the awaiting task's TaskLocal current (task_local.h).
//
// Thread safety: any task may call run_blocking; `f` runs on a pool thread
// and must not touch the caller's state without synchronisation.
#ifndef TOLVO_LIB_RUNTIME_BLOCKING_H_
#define TOLVO_LIB_RUNTIME_BLOCKING_H_

#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/runtime/blocking_pool.h"
#include "lib/runtime/oneshot.h"
#include "lib/runtime/task_local.h"
#include "lib/runtime/value_slot.h"

namespace tolvo::runtime {

inline constexpr char kNoBlockingPoolMessage[] = "run_blocking outside a Runtime";

namespace detail {

// Makes `pool`, which must outlive `ctx`, the blocking pool of coroutines
// running on `ctx`.
void set_blocking_pool(boost::asio::execution_context& ctx, BlockingPool& pool);

// The blocking pool for a coroutine running on `ex`.
BlockingPool& blocking_pool(const boost::asio::any_io_executor& ex);

template <class R>
using BlockingOutcome = std::expected<R, std::exception_ptr>;

template <class F, class R = std::invoke_result_t<F&>>
BlockingOutcome<R> invoke_caught(F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return BlockingOutcome<R>(std::in_place, f());
    }
  } catch (...) {
    return std::unexpected(std::current_exception());
  }
}

}  // namespace detail

// Runs `f` on the blocking pool and returns its result. Throws
// operation_aborted when the awaiting task is aborted, and whatever `f`
// threw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  Oneshot<detail::BlockingOutcome<R>> ch = make_oneshot<detail::BlockingOutcome<R>>();
  std::shared_ptr<const TaskLocal> local = current_task_local_handle();
  detail::blocking_pool(ex).post([f = std::move(f), tx = std::move(ch.sender), local = std::move(local)]() mutable {
    ScopedTaskLocal scoped(local.get());
    std::move(tx).send(detail::invoke_caught(f));
  });
  Result<detail::BlockingOutcome<R>> got = co_await ch.receiver.receive();
  // No value: the pool dropped the work unrun, which happens only at shutdown.
  if (!got) detail::throw_operation_aborted();
  if (!*got) std::rethrow_exception(got->error());
  if constexpr (!std::is_void_v<R>) co_return std::move(**got);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_BLOCKING_H_
