// Tasks: spawn() starts a coroutine as an independent task and returns a
// handle that can abort it and await its end.
//
// Each task runs on a strand of its own over the executor it was spawned on,
// so its code never runs on two threads at once while tasks run in parallel
// across the worker threads. abort() emits terminal cancellation on the
// task's cancellation slot, on that strand: the asio operation or primitive
// of ours that the task is suspended in completes with operation_aborted, and
// the coroutine unwinds from there (destructors run). A task that is running
// when aborted gets the abort when it next suspends: if the operation it
// suspends in has already completed by then, that co_await still returns and
// the following one unwinds. A task aborted before it first ran never runs
// its body. A task must not swallow operation_aborted.
//
// Every task is recorded in a registry of its execution context, so that the
// Runtime can abort whatever is still alive when it shuts down.
//
// Thread safety: abort() and is_finished() may be called from any thread.
// join() may be awaited by one task at a time. Handles must not outlive the
// execution context of the executor the task was spawned on.
#ifndef TOLVO_LIB_RUNTIME_TASK_H_
#define TOLVO_LIB_RUNTIME_TASK_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "lib/base/error.h"
#include "lib/runtime/oneshot.h"
#include "lib/runtime/task_local.h"

namespace tolvo::runtime {

// Cause of a join() whose task was aborted (by abort() or at shutdown).
struct TaskAborted {};

// Cause of a join() whose task let an exception escape.
struct TaskFailed {
  std::exception_ptr exception;
};

inline constexpr char kTaskAbortedMessage[] = "task was aborted";
inline constexpr char kTaskFailedMessage[] = "task failed";

namespace detail {

// What a task's handles share with the running task.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // Requests the abort and delivers it on the task's strand. Any thread.
  void abort();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }

  // The slot co_spawn listens on. Strand only.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Records the task in its context's registry; aborts it at once if that
  // context is shutting down. Call once, before the task is started.
  void register_live();
  // On the strand, when the body has ended: no abort is delivered from now on.
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  // On the strand, when the coroutine is gone.
  void exited();

  // The join error for a body that ended with `e` (null: never ran).
  Error failure(std::exception_ptr e) const;

 private:
  boost::asio::any_io_executor strand_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  boost::asio::cancellation_signal signal_;  // strand only
};

// Aborts every live task of `ctx` and every task spawned there from now on.
void close_tasks(boost::asio::execution_context& ctx);

// Tasks of `ctx` whose bodies have not ended.
size_t live_tasks(boost::asio::execution_context& ctx);

template <class T>
boost::asio::awaitable<Result<T>> guarded(std::shared_ptr<TaskCore> core, boost::asio::awaitable<T> body) {
  std::exception_ptr failure;
  if (!core->abort_requested()) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        co_return Result<T>{};
      } else {
        co_return Result<T>(std::in_place, co_await std::move(body));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_return fail(core->failure(failure));
}

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskCore> core, boost::asio::awaitable<T> body,
                                      OneshotSender<Result<T>> done) {
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(co_await guarded(core, std::move(body)));
  } catch (...) {
    outcome.emplace(fail(core->failure(std::current_exception())));
  }
  core->mark_finished();
  std::move(done).send(std::move(*outcome));
}

}  // namespace detail

// Aborts a task and tells whether it has ended; copyable, for registries.
class AbortHandle {
 public:
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Stops the task at its next suspension point. No-op once it has ended.
  void abort() const { core_->abort(); }
  // Whether the task's body has ended (returned, failed or unwound).
  bool is_finished() const { return core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// The owner's handle of a task. Dropping it detaches the task, which runs on.
template <class T>
class TaskHandle {
 public:
  TaskHandle(std::shared_ptr<detail::TaskCore> core, OneshotReceiver<Result<T>> result)
      : core_(std::move(core)), result_(std::move(result)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  // Stops the task at its next suspension point. No-op once it has ended.
  void abort() const { core_->abort(); }
  // Whether the task's body has ended.
  bool is_finished() const { return core_->is_finished(); }
  // A copyable handle that can only abort.
  AbortHandle abort_handle() const { return AbortHandle(core_); }

  // Waits for the task's end: its value, or an error with cause TaskAborted
  // or TaskFailed (AlreadyReceived after a successful join). Cancelling the
  // wait leaves the task running and its result waiting for a later join.
  // The handle must stay in place (not be moved) while join() is awaited.
  boost::asio::awaitable<Result<T>> join() {
    Result<Result<T>> got = co_await result_.receive();
    if (got) co_return std::move(*got);
    if (got.error().template find<SenderDropped>() != nullptr) {
      co_return fail(Error::with_cause(TaskAborted{}, kTaskAbortedMessage));
    }
    co_return fail(std::move(got).error());
  }

 private:
  std::shared_ptr<detail::TaskCore> core_;
  OneshotReceiver<Result<T>> result_;
};

// Starts `body` as a task on a new strand over `ex`. The body never starts
// inside spawn() itself. The task carries the spawning task's TaskLocal.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  boost::asio::any_io_executor strand = with_task_local(boost::asio::make_strand(ex), current_task_local_handle());
  auto core = std::make_shared<detail::TaskCore>(strand);
  Oneshot<Result<T>> done = make_oneshot<Result<T>>();
  // Registered before anything can run, so a shutdown cannot miss the task.
  core->register_live();
  // co_spawn runs on the strand, where every abort is delivered too: its
  // cancellation slot is never touched from two threads.
  boost::asio::post(strand, [core, strand, body = std::move(body), tx = std::move(done.sender)]() mutable {
    boost::asio::co_spawn(strand, detail::run_task<T>(core, std::move(body), std::move(tx)),
                          boost::asio::bind_cancellation_slot(
                              core->slot(), boost::asio::bind_executor(strand, [core](std::exception_ptr) {
                                core->exited();
                              })));
  });
  return TaskHandle<T>(std::move(core), std::move(done.receiver));
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_TASK_H_
