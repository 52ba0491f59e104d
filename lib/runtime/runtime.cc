/*
 * Starts the worker threads, drives the main context on the caller's thread, and takes everything
 * down in a fixed order. A work guard keeps the workers' run() from returning while they are idle.
 * Shutdown first closes both contexts to tasks, then drives the main one until the aborted tasks
 * are gone or the grace period ends, and only then stops and joins the workers and the blocking
 * pool.
 */
#include "lib/runtime/runtime.h"

#include <system_error>

#include <pthread.h>

#include "lib/runtime/blocking.h"
#include "lib/runtime/foreign_step.h"
#include "lib/runtime/task.h"
#include "lib/runtime/worker_steps.h"

namespace tolvo::runtime {

namespace {

constexpr std::chrono::milliseconds kShutdownPoll{5};

unsigned default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  unsigned workers = options.worker_threads != 0 ? options.worker_threads : default_workers();
  unsigned blocking = options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads;
  auto keep_alive = options.blocking_keep_alive != std::chrono::steady_clock::duration::zero()
                        ? options.blocking_keep_alive
                        : std::chrono::steady_clock::duration(kBlockingKeepAlive);
  // If a thread cannot be started, rt is destroyed before the handler runs: its destructor joins
  // the workers already started, and the error then becomes a Result.
  try {
    std::unique_ptr<Runtime> rt(new Runtime(workers, blocking, keep_alive));
    rt->start_workers(workers);
    return rt;
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()));
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking, std::chrono::steady_clock::duration keep_alive)
    : blocking_(blocking, keep_alive), main_(1), workers_(static_cast<int>(workers)),
      keep_workers_(workers_.get_executor()) {
  detail::set_blocking_pool(main_, blocking_);
  detail::set_blocking_pool(workers_, blocking_);
  allow_foreign_steps(workers_);
}

void Runtime::start_workers(unsigned count) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "rt-worker");
      detail::prepare_step_thread();
      workers_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::drive_main_until(const bool& done) {
  // The main task holds work on main_ while it lives, so run_one() blocks
  // until its next step instead of returning early.
  main_.restart();
  // The completion handler sets `done` inside run_one(); a return of 0 means the context has
  // stopped or has no work left.
  while (!done && main_.run_one() != 0) {
  }
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;

  detail::close_tasks(main_);
  detail::close_tasks(workers_);
  {
    // Drive main_ so that its aborted tasks unwind too; the guard makes
    // run_for() wait out its slice when main_ has nothing to do.
    auto keep_main = boost::asio::make_work_guard(main_);
    main_.restart();
    auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    // The workers unwind their own tasks meanwhile, so this thread only has to drive main_ and
    // look at both counts between slices.
    while ((detail::live_tasks(main_) != 0 || detail::live_tasks(workers_) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      main_.run_for(kShutdownPoll);
    }
  }

  keep_workers_.reset();
  // Dropping the guard is not enough: a task left over after the grace period may still count as
  // work and keep run() from returning.
  workers_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  close_foreign_steps(workers_);
  // The workers are joined by now, so none of them can still be posting to this pool.
  blocking_.stop();
  blocking_.join();
}

}  // namespace tolvo::runtime
