// The process's asynchronous runtime: a pool of worker threads that runs
// every spawned task, a separate pool for blocking work (run_blocking), and
// the main task, which runs on the thread that calls block_on().
//
//   Result<std::unique_ptr<Runtime>> rt = Runtime::create({});
//   Status status = (*rt)->block_on(run());   // the main thread drives run()
//   rt->reset();                              // shutdown
//
// Thread model. The workers run an io_context; spawn(rt.executor(), ...)
// puts a task there, on a strand of its own. The main task runs on a second
// io_context that only the block_on() caller drives, so its code runs on that
// thread alone and may block it (reading standard input synchronously)
// without holding up any task. Its own co_awaits resume on that thread too;
// what it spawns on executor() runs on the workers. A thread that completes
// what a task waits for may run the task's next step itself, as a foreign
// step of the workers (foreign_step.h); the main task's context takes none.
//
// Shutdown (shutdown() or the destructor): every task still alive on either
// context is aborted and unwinds at its next suspension point, without
// further notice; tasks spawned from then on are aborted before they run.
// The workers then stop, and work already running on the blocking pool is
// waited for (work queued there but not started is dropped). A task that does
// not unwind within kShutdownGrace (one stuck in an operation that ignores
// cancellation) is abandoned.
//
// Thread safety: executor() and main_executor() from any thread; block_on()
// from one thread at a time, never from inside a task; shutdown() from the
// owning thread, never from inside a task.
#ifndef TOLVO_LIB_RUNTIME_RUNTIME_H_
#define TOLVO_LIB_RUNTIME_RUNTIME_H_

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/base/error.h"
#include "lib/runtime/blocking_pool.h"
#include "lib/runtime/value_slot.h"
#include "lib/runtime/worker_executor.h"

namespace tolvo::runtime {

struct RuntimeOptions {
  unsigned worker_threads = 0;    // 0: std::thread::hardware_concurrency()
  unsigned blocking_threads = 0;  // most threads of the blocking pool; 0: kDefaultBlockingThreads
  std::chrono::steady_clock::duration blocking_keep_alive{};  // zero: kBlockingKeepAlive
};

// Most threads of the blocking pool unless configured; they start on demand.
inline constexpr unsigned kDefaultBlockingThreads = 64;

// How long an idle blocking thread waits for work before it ends.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

// How long shutdown waits for aborted tasks to unwind.
inline constexpr std::chrono::seconds kShutdownGrace{2};

class Runtime {
 public:
  // Starts the threads; an operating-system error if they cannot be started.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Where tasks are spawned: the worker threads. What a worker submits here
  // runs on that worker after its current step (worker_executor.h).
  boost::asio::any_io_executor executor() { return WorkerExecutor(workers_.get_executor()); }

  // The main task's executor (driven only by the block_on() caller).
  boost::asio::any_io_executor main_executor() { return main_.get_executor(); }

  // Runs `task` on the calling thread until it ends and returns its value;
  // rethrows what it threw.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Aborts live tasks, stops the workers and waits for running blocking work.
  // Idempotent.
  void shutdown();

 private:
  Runtime(unsigned workers, unsigned blocking, std::chrono::steady_clock::duration keep_alive);
  void start_workers(unsigned count);
  void drive_main_until(const bool& done);

  BlockingPool blocking_;  // first: outlives the contexts that post to it
  boost::asio::io_context main_;
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_workers_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  std::optional<ValueOf<T>> value;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(main_, detail::store_value<T>(value, std::move(task)), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  drive_main_until(done);
  if (!done) detail::throw_operation_aborted();  // main_ ran dry: the task was dropped
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_RUNTIME_H_
