/*
 * Exercises run_blocking() inside a runtime: where the function runs, how its result or exception
 * comes back, what an abort leaves running and whether calls overlap. Shared futures and counters
 * hold the pool function at a known point, so events are ordered by signals and not by sleeps. The
 * last test uses a bare io_context, which has no pool.
 */
#include "lib/runtime/blocking.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::sleep_for;

TEST(RunBlocking, RunsOffTheCallerAndResumesOnIt) {
  auto rt = make_runtime();
  std::thread::id main_id = std::this_thread::get_id();
  rt->block_on([](std::thread::id main_id) -> awaitable<void> {
    std::thread::id ran_on = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(ran_on, main_id);
    EXPECT_EQ(std::this_thread::get_id(), main_id);
    co_await run_blocking([] {});  // void functions too
  }(main_id));
}

TEST(RunBlocking, RethrowsWhatTheFunctionThrew) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    try {
      // The pool thread stores the exception in the outcome and run_blocking rethrows it here, so
      // the next line is reached only if it was lost.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
  }());
}

// Counts destructions, to see where a dropped result ends.
struct Tracked {
  std::shared_ptr<std::atomic<int>> destroyed;
  explicit Tracked(std::shared_ptr<std::atomic<int>> d) : destroyed(std::move(d)) {}
  Tracked(Tracked&& other) noexcept = default;
  ~Tracked() {
    // Moving leaves the source's pointer null, so moved-from shells aren't counted and each value
    // counts once, in its last holder.
    if (destroyed) {
      destroyed->fetch_add(1);
      destroyed->notify_all();
    }
  }
};

TEST(RunBlocking, AbortUnwindsAtOnceAndTheFunctionRunsOn) {
  auto rt = make_runtime();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  std::atomic<int> started = 0;
  rt->block_on([](Runtime& rt, std::shared_ptr<std::atomic<int>> destroyed, std::shared_future<void> released,
                  std::atomic<bool>& finished, std::atomic<int>& started) -> awaitable<void> {
    // This closure is a temporary that is gone before the coroutine finishes. Parameters are kept
    // in the coroutine frame, so state is passed that way and not captured.
    auto task = spawn(rt.executor(), [](std::shared_ptr<std::atomic<int>> destroyed, std::shared_future<void> released,
                                        std::atomic<bool>& finished, std::atomic<int>& started) -> awaitable<void> {
      // Named first: GCC 12 destroys a capturing lambda twice when it is a
      // temporary in the same expression as co_await.
      auto work = [destroyed, released, &finished, &started] {
        ++started;
        released.wait();
        finished = true;
        return Tracked(destroyed);
      };
      Tracked t = co_await run_blocking(std::move(work));
      ADD_FAILURE() << "resumed after abort";
    }(destroyed, released, finished, started));
    // The abort must come after the function has started; a job still in the queue wouldn't show
    // that a running one carries on.
    co_await testing::wait_for_count(started, 1);
    task.abort();
    auto start = std::chrono::steady_clock::now();
    // `release` isn't set yet, so join() can return only if the abort unwinds the task without
    // waiting for the function.
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_NE(end.error().find<TaskAborted>(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(finished);
  }(*rt, destroyed, released, finished, started));
  release.set_value();
  // Blocks while the count is 0. `finished` is set before the Tracked exists, so a destroyed
  // result implies it is true.
  destroyed->wait(0);
  EXPECT_TRUE(finished);
  EXPECT_GE(destroyed->load(), 1);  // the dropped result was destroyed on the pool
}

// Four calls that can only finish together: they must run side by side.
TEST(RunBlocking, CallsRunInParallel) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto arrived = std::make_shared<int>(0);
    auto rendezvous = [mu, cv, arrived] {
      std::unique_lock lock(*mu);
      ++*arrived;
      cv->notify_all();
      // Run one at a time, the first call would see `*arrived` at 1, time out after 2 s and return
      // false, so the test would fail instead of hanging.
      return cv->wait_for(lock, 2s, [&] { return *arrived == 4; });
    };
    std::vector<TaskHandle<bool>> calls;
    for (int i = 0; i < 4; ++i) {
      calls.push_back(spawn(rt.executor(), [](auto f) -> awaitable<bool> { co_return co_await run_blocking(f); }(rendezvous)));
    }
    for (auto& c : calls) {
      Result<bool> met = co_await c.join();
      CO_ASSERT(met.has_value());
      EXPECT_TRUE(*met);
    }
  }(*rt));
}

TEST(RunBlocking, RefusesAContextWithoutAPool) {
  boost::asio::io_context ctx;
  bool refused = false;
  boost::asio::co_spawn(ctx, [](bool& refused) -> awaitable<void> {
    try {
      // The lookup creates an empty holder on `ctx` and throws before the function is posted.
      co_await run_blocking([] { return 5; });
    } catch (const std::logic_error& e) {
      refused = std::string(e.what()) == kNoBlockingPoolMessage;
    }
  }(refused), boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tolvo::runtime
