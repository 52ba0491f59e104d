/*
 * Exercises a Runtime with real threads: what block_on() hands back, and what shutdown() does to
 * tasks and blocking work in progress. The shutdown test parks tasks on a Notify that is never
 * signalled, occupies a blocking thread, and leaves block_on() only when all of them are known to
 * be in place. Flags set as coroutine frames unwind then show what was aborted, waited for or
 * never run.
 */
#include "lib/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/blocking.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::Unwound;

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on([]() -> awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(rt->block_on([]() -> awaitable<void> {
    throw std::runtime_error("main failed");
    // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task and
    // not in the call that creates it.
    co_return;
  }()),
               std::runtime_error);
  // The main thread may block inside the main task without stalling tasks.
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    std::atomic<bool> done = false;
    auto task = spawn(rt.executor(), [](std::atomic<bool>& done) -> awaitable<void> {
      done = true;
      done.notify_all();
      co_return;
    }(done));
    // Blocks the main thread itself, so the test can go on only if a worker runs the task; if the
    // flag is already set, this returns at once.
    done.wait(false);
    EXPECT_TRUE(co_await task.join());
  }(*rt));
}

// The body starts only when the task is first run, so a flag still false means the task was
// aborted before that.
awaitable<void> set_flag(std::atomic<bool>& flag) {
  flag = true;
  co_return;
}

// Spawns a task from a destructor, that is while its own task unwinds.
struct SpawnOnUnwind {
  Runtime* rt;
  std::atomic<bool>* ran;
  ~SpawnOnUnwind() { spawn(rt->executor(), set_flag(*ran)); }
};

// Shutdown drops live tasks at their suspension point (on both the workers
// and the main executor) and waits for blocking work already running: the
// blocking function here runs until shutdown has begun unwinding tasks.
TEST(Runtime, ShutdownAbortsTasksAndWaitsForBlockingWork) {
  auto rt = make_runtime();
  Notify never;
  std::atomic<bool> worker_unwound = false, main_unwound = false, blocking_started = false, blocking_done = false;
  std::atomic<int> waiting = 0;
  auto wait_forever = [](Notify& never, std::atomic<bool>& unwound, std::atomic<int>& waiting) -> awaitable<void> {
    Unwound marker{&unwound};
    // Counted just before suspending; block_on() ends once the count is 3, for the two tasks made
    // from this lambda and the one that holds a SpawnOnUnwind.
    ++waiting;
    co_await never.wait();
  };
  std::atomic<bool> late_task_ran = false;
  std::optional<TaskHandle<void>> worker_task, main_task;
  rt->block_on([](Runtime& rt, auto wait_forever, std::atomic<int>& waiting, Notify& never,
                  std::atomic<bool>& worker_unwound,
                  std::atomic<bool>& main_unwound, std::atomic<bool>& blocking_started,
                  std::atomic<bool>& blocking_done, std::atomic<bool>& late_task_ran,
                  std::optional<TaskHandle<void>>& worker_task,
                  std::optional<TaskHandle<void>>& main_task) -> awaitable<void> {
    // The handle is stored outside block_on() so that the task's state can still be read after
    // shutdown.
    worker_task.emplace(spawn(rt.executor(), wait_forever(never, worker_unwound, waiting)));
    spawn(rt.executor(), [](Runtime& rt, Notify& never, std::atomic<bool>& late_task_ran,
                            std::atomic<int>& waiting) -> awaitable<void> {
      SpawnOnUnwind spawner{&rt, &late_task_ran};
      ++waiting;
      co_await never.wait();
    }(rt, never, late_task_ran, waiting));
    main_task.emplace(spawn(rt.main_executor(), wait_forever(never, main_unwound, waiting)));
    spawn(rt.executor(), [](std::atomic<bool>& started, std::atomic<bool>& done,
                            std::atomic<bool>& unwound) -> awaitable<void> {
      co_await run_blocking([&] {
        started = true;
        // Released by the unwinding of the worker task, so shutdown() has to abort tasks before it
        // waits for the blocking pool; the other order would hang here.
        unwound.wait(false);
        done = true;
      });
    }(blocking_started, blocking_done, worker_unwound));
    while (!blocking_started || waiting < 3) co_await testing::sleep_for(1ms);
  }(*rt, wait_forever, waiting, never, worker_unwound, main_unwound, blocking_started, blocking_done, late_task_ran,
    worker_task, main_task));
  EXPECT_FALSE(worker_task->is_finished());

  auto start = std::chrono::steady_clock::now();
  rt->shutdown();
  // Finishing within the grace period shows that the tasks unwound and were not abandoned at the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownGrace);
  EXPECT_TRUE(worker_unwound);
  EXPECT_TRUE(main_unwound);
  EXPECT_TRUE(worker_task->is_finished());
  // Set at the very end of the blocking function, so it proves that shutdown() waited for the
  // function to finish.
  EXPECT_TRUE(blocking_done);
  EXPECT_FALSE(late_task_ran);  // spawned during shutdown: aborted before it ran
  worker_task.reset();
  main_task.reset();
}

}  // namespace
}  // namespace tolvo::runtime
