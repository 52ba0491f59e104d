#include "lib/runtime/mutex.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::settle;

// Whether the lock is free right now (it is released again at once).
awaitable<bool> is_free(AsyncMutex& m) { co_return (co_await with_timeout(0ms, m.lock())).has_value(); }

awaitable<void> lock_and_log(AsyncMutex& m, int id, std::vector<int>& log) {
  AsyncMutex::Guard g = co_await m.lock();
  log.push_back(id);
  co_await settle(2);
}

TEST(AsyncMutex, ServesLockersInArrivalOrder) {
  auto rt = make_runtime();
  AsyncMutex m;
  std::vector<int> log;
  rt->block_on([](AsyncMutex& m, std::vector<int>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    AsyncMutex::Guard held = co_await m.lock();
    std::vector<TaskHandle<void>> tasks;
    for (int id = 0; id < 4; ++id) {
      tasks.push_back(spawn(here, lock_and_log(m, id, log)));
      co_await settle();
    }
    // A newcomer after the release queues behind the waiters.
    held.unlock();
    tasks.push_back(spawn(here, lock_and_log(m, 4, log)));
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
    EXPECT_TRUE(co_await is_free(m));
  }(m, log));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TryLockNeverWaitsNorOvertakesAWaiter) {
  auto rt = make_runtime();
  AsyncMutex m;
  std::vector<int> log;
  rt->block_on([](AsyncMutex& m, std::vector<int>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    std::optional<AsyncMutex::Guard> held = m.try_lock();
    EXPECT_TRUE(held && held->owns_lock());
    EXPECT_FALSE(m.try_lock());
    auto waiter = spawn(here, lock_and_log(m, 1, log));
    co_await settle();
    // The release hands the lock to the queued waiter, not to a try_lock.
    held->unlock();
    EXPECT_FALSE(m.try_lock());
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_EQ(log, std::vector<int>{1});
    std::optional<AsyncMutex::Guard> again = m.try_lock();
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(co_await is_free(m));
    again.reset();
    EXPECT_TRUE(co_await is_free(m));
  }(m, log));
}

TEST(AsyncMutex, CancelledLockerPassesTheLockOn) {
  auto rt = make_runtime();
  AsyncMutex m;
  std::vector<int> log;
  rt->block_on([](AsyncMutex& m, std::vector<int>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    std::optional<AsyncMutex::Guard> held(co_await m.lock());
    auto a = spawn(here, lock_and_log(m, 1, log));
    co_await settle();
    auto b = spawn(here, lock_and_log(m, 2, log));
    co_await settle();
    a.abort();
    Result<void> a_end = co_await a.join();
    CO_ASSERT(!a_end);
    EXPECT_NE(a_end.error().find<TaskAborted>(), nullptr);
    held.reset();
    EXPECT_TRUE(co_await b.join());

    // A lock() that times out owns nothing either.
    held.emplace(co_await m.lock());
    EXPECT_FALSE(co_await with_timeout(5ms, m.lock()));
    held.reset();
    EXPECT_TRUE(co_await is_free(m));
  }(m, log));
  EXPECT_EQ(log, (std::vector<int>{2}));
}

TEST(AsyncMutex, GuardReleasedOnAnotherThread) {
  auto rt = make_runtime();
  AsyncMutex m;
  rt->block_on([](Runtime& rt, AsyncMutex& m) -> awaitable<void> {
    AsyncMutex::Guard held = co_await m.lock();
    std::atomic<bool> got = false;
    auto waiter = spawn(rt.executor(), [](AsyncMutex& m, std::atomic<bool>& got) -> awaitable<void> {
      AsyncMutex::Guard g = co_await m.lock();
      got = true;
    }(m, got));
    // Released only once the waiter has queued: the release must wake it.
    // Yield to the workers until the waiter has queued: no time passes in the test.
    while (m.waiting() == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::thread([g = std::move(held)]() mutable { g.unlock(); }).join();
    auto end = co_await with_timeout(2s, waiter.join());
    CO_ASSERT(end.has_value());
    EXPECT_TRUE(*end);
    EXPECT_TRUE(got);
  }(*rt, m));
}

// Tasks on every worker take turns; each turn suspends inside the critical
// section so that a second holder would show.
awaitable<void> contend(AsyncMutex& m, int turns, int& counter, std::atomic<int>& inside, std::atomic<bool>& overlap) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) {
    AsyncMutex::Guard g = co_await m.lock();
    if (inside.fetch_add(1) != 0) overlap = true;
    int seen = counter;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    counter = seen + 1;
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesAcrossWorkers) {
  auto rt = make_runtime(6);
  AsyncMutex m;
  int counter = 0;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlap = false;
  rt->block_on([](Runtime& rt, AsyncMutex& m, int& counter, std::atomic<int>& inside,
                  std::atomic<bool>& overlap) -> awaitable<void> {
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) tasks.push_back(spawn(rt.executor(), contend(m, 500, counter, inside, overlap)));
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  }(*rt, m, counter, inside, overlap));
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_FALSE(overlap);
}

// A release from another thread races the waiter's abort: whichever wins,
// the lock ends up free again, never owned by a waiter that unwound.
TEST(AsyncMutex, AbortRacingHandOverLosesNoLock) {
  auto rt = make_runtime();
  AsyncMutex m;
  rt->block_on([](Runtime& rt, AsyncMutex& m) -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      AsyncMutex::Guard held = co_await m.lock();
      auto waiter = spawn(rt.executor(), [](AsyncMutex& m) -> awaitable<void> {
        AsyncMutex::Guard g = co_await m.lock();
      }(m));
      if (i % 2 == 0) co_await boost::asio::post(rt.executor(), boost::asio::use_awaitable);
      std::thread releaser([g = std::move(held)]() mutable { g.unlock(); });
      waiter.abort();
      co_await waiter.join();
      releaser.join();
      CO_ASSERT(co_await is_free(m));
    }
  }(*rt, m));
}

}  // namespace
}  // namespace tolvo::runtime
