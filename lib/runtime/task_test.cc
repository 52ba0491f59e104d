/*
 * Covers a spawned task's life: what join returns for a value, an escaped exception and an abort,
 * and how an abort lands before the body runs, while it is suspended or running, and inside
 * with_timeout. Each test drives a coroutine with block_on on the test's own thread, and in all
 * but one the task runs on a worker. The two sides meet through atomics and Notify objects in the
 * driving coroutine's frame, so a task is joined before they go. Lambdas take that state as
 * parameters, which are kept in the coroutine's frame, while captures would die with the temporary
 * closure.
 */
#include "lib/runtime/task.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::sleep_for;
using testing::Unwound;

// TaskAborted marks an end by abort and TaskFailed an end by exception, so this tells the two
// apart.
bool aborted(const Error& e) { return e.find<TaskAborted>() != nullptr; }

awaitable<int> answer() { co_return 42; }

TEST(Task, JoinReturnsTheValue) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    auto task = spawn(rt.executor(), answer());
    Result<int> v = co_await task.join();
    CO_ASSERT(v.has_value());
    EXPECT_EQ(*v, 42);
    EXPECT_TRUE(task.is_finished());
    task.abort();  // after the end: no effect
    // The first join took the result, so a second gets AlreadyReceived, not 42 again and not
    // TaskAborted.
    Result<int> again = co_await task.join();
    CO_ASSERT(!again);
    EXPECT_NE(again.error().find<AlreadyReceived>(), nullptr);
  }(*rt));
}

TEST(Task, EscapedExceptionBecomesTaskFailed) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    auto task = spawn(rt.executor(), []() -> awaitable<int> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine.
      // Without it the exception would leave the call itself, before spawn had a task to report
      // it.
      throw std::runtime_error("boom");
      co_return 0;
    }());
    Result<int> v = co_await task.join();
    CO_ASSERT(!v);
    EXPECT_NE(v.error().find<TaskFailed>(), nullptr);
    EXPECT_EQ(v.error().message(), "task failed: boom");
  }(*rt));
}

// An exception other than the abort's own is the task's failure, even when
// an abort was requested: thrown while running, or while unwinding.
TEST(Task, RealExceptionAfterAnAbortIsReported) {
  auto rt = make_runtime();
  for (bool while_unwinding : {false, true}) {
    rt->block_on([](Runtime& rt, bool while_unwinding) -> awaitable<void> {
      std::atomic<int> reached = 0;
      std::atomic<bool> go = false;
      auto task = spawn(rt.executor(), [](std::atomic<int>& reached, std::atomic<bool>& go,
                                          bool while_unwinding) -> awaitable<void> {
        // With true, the abort cancels the sleep and the handler replaces that system_error with
        // an exception of its own. With false, the task spins without suspending, so the abort is
        // requested but has no co_await at which to arrive before the throw.
        if (while_unwinding) {
          try {
            ++reached;
            co_await sleep_for(1h);
          } catch (const boost::system::system_error&) {
            throw std::runtime_error("cleanup failed");
          }
        }
        ++reached;
        while (!go) std::this_thread::yield();
        throw std::runtime_error("cleanup failed");
      }(reached, go, while_unwinding));
      co_await testing::wait_for_count(reached, 1);
      task.abort();
      // Set only after abort() has returned, so the spinning task cannot throw before the abort
      // was requested. The unwinding round never reads it.
      go = true;
      Result<void> end = co_await task.join();
      CO_ASSERT(!end);
      EXPECT_NE(end.error().find<TaskFailed>(), nullptr) << while_unwinding;
      EXPECT_EQ(end.error().message(), "task failed: cleanup failed");
    }(*rt, while_unwinding));
  }
}

// Abort at each point of a task's life.
TEST(Task, AbortBeforeItRunsSkipsTheBody) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    // Spawned on this thread's own executor, the task cannot start before
    // this coroutine suspends.
    auto here = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      std::atomic<bool> ran = false;
      auto task = spawn(here, [](std::atomic<bool>& ran) -> awaitable<void> {
        ran = true;
        co_return;
      }(ran));
      // No co_await stands between spawn and here, so the task is still queued on this thread. The
      // join then lets it end before `ran` leaves scope.
      task.abort();
      Result<void> end = co_await task.join();
      CO_ASSERT(!end);
      EXPECT_TRUE(aborted(end.error()));
      EXPECT_FALSE(ran);
    }
  }());
}

TEST(Task, AbortWhileSuspendedUnwindsAtOnce) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    std::atomic<bool> unwound = false, resumed = false;
    std::atomic<int> waiting = 0;
    auto task = spawn(rt.executor(), [](std::atomic<bool>& unwound, std::atomic<bool>& resumed,
                                        std::atomic<int>& waiting) -> awaitable<void> {
      // Destroyed with the task's frame, so the flag shows that the locals were really unwound,
      // not just that join returned.
      Unwound marker{&unwound};
      ++waiting;
      co_await sleep_for(1h);
      resumed = true;
    }(unwound, resumed, waiting));
    co_await testing::wait_for_count(waiting, 1);
    auto start = std::chrono::steady_clock::now();
    task.abort();
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_TRUE(aborted(end.error()));
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(resumed);
    // Far below the hour's sleep, so it was the abort that ended the task, not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }(*rt));
}

// Aborted while running (not suspended): the abort is delivered when the
// task suspends. An operation that has already completed by then still
// returns, so the task unwinds at that co_await or, at the latest, the next.
TEST(Task, AbortWhileRunningUnwindsAtTheNextSuspension) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    std::atomic<bool> running = false, go = false, after = false;
    auto task = spawn(rt.executor(), [](std::atomic<bool>& running, std::atomic<bool>& go,
                                        std::atomic<bool>& after) -> awaitable<void> {
      running = true;
      while (!go) std::this_thread::yield();
      // A zero sleep may be over before the abort lands and then returns normally. The second one
      // gives the abort a place to arrive before `after` is set.
      co_await sleep_for(0ms);
      co_await sleep_for(0ms);
      after = true;
    }(running, go, after));
    while (!running) co_await sleep_for(1ms);
    // The task is still spinning, since `go` is set only on the next line, so the abort finds no
    // pending operation to cancel.
    task.abort();
    go = true;
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_TRUE(aborted(end.error()));
    EXPECT_FALSE(after);
  }(*rt));
}

// A task inside with_timeout: aborting the task cancels the inner
// operation and unwinds, it does not report a time-out.
TEST(Task, AbortReachesNestedOperations) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Notify never;
    std::atomic<bool> timed_out = false;
    std::atomic<int> waiting = 0;
    auto task = spawn(rt.executor(), [](Notify& never, std::atomic<bool>& timed_out,
                                        std::atomic<int>& waiting) -> awaitable<void> {
      ++waiting;
      auto r = co_await with_timeout(1h, never.wait());
      // Reached only if with_timeout returns. An abort leaves it by exception, so the flag would
      // turn true only if the cancelled wait were reported as TimedOut.
      timed_out = !r;
    }(never, timed_out, waiting));
    co_await testing::wait_for_count(waiting, 1);
    task.abort();
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_TRUE(aborted(end.error()));
    EXPECT_FALSE(timed_out);
  }(*rt));
}

// Cancelling a join gives up only the waiting: the task keeps running and its result stays there
// for a later join.
TEST(Task, CancelledJoinLeavesTheTaskRunning) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Notify release;
    auto task = spawn(rt.executor(), [](Notify& release) -> awaitable<int> {
      co_await release.wait();
      co_return 7;
    }(release));
    // The task cannot finish before `release` is notified, so this join runs into its 5 ms limit
    // however the threads are scheduled.
    EXPECT_FALSE(co_await with_timeout(5ms, task.join()));
    EXPECT_FALSE(task.is_finished());
    release.notify_one();
    Result<int> v = co_await task.join();
    CO_ASSERT(v.has_value());
    EXPECT_EQ(*v, 7);
  }(*rt));
}

// Tasks spread over the workers, and each runs on one thread at a time.
TEST(Task, RunsOnTheWorkersNotTheMainThread) {
  auto rt = make_runtime();
  std::thread::id main_id = std::this_thread::get_id();
  rt->block_on([](Runtime& rt, std::thread::id main_id) -> awaitable<void> {
    EXPECT_EQ(std::this_thread::get_id(), main_id);
    auto task = spawn(rt.executor(), []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    Result<std::thread::id> id = co_await task.join();
    CO_ASSERT(id.has_value());
    EXPECT_NE(*id, main_id);
    // The task ended on a worker, yet the coroutine that joined it resumes on the thread that
    // called block_on.
    EXPECT_EQ(std::this_thread::get_id(), main_id);
  }(*rt, main_id));
}

}  // namespace
}  // namespace tolvo::runtime
