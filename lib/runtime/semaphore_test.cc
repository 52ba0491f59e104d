/*
 * Checks AsyncSemaphore's order of admission on a short scripted queue, then its limit under load.
 * The first test holds both permits itself, so its three tasks must queue, and it aborts the first
 * of them before releasing. The second has parallel tasks count themselves in and out and records
 * the highest count seen.
 */
#include "lib/runtime/semaphore.h"

#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using testing::make_runtime;
using testing::settle;

awaitable<void> hold_and_log(AsyncSemaphore& s, int id, std::vector<int>& log) {
  AsyncSemaphore::Permit p = co_await s.acquire();
  log.push_back(id);
  co_await settle(2);
}

TEST(AsyncSemaphore, AdmitsUpToItsPermitsInArrivalOrder) {
  auto rt = make_runtime();
  AsyncSemaphore s(2);
  std::vector<int> log;
  rt->block_on([](AsyncSemaphore& s, std::vector<int>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    AsyncSemaphore::Permit a = co_await s.acquire();
    AsyncSemaphore::Permit b = co_await s.acquire();
    std::vector<TaskHandle<void>> tasks;
    for (int id = 0; id < 3; ++id) {
      tasks.push_back(spawn(here, hold_and_log(s, id, log)));
      // Lets this task reach the queue before the next is spawned, which fixes arrival order as 0,
      // 1, 2.
      co_await settle();
    }
    EXPECT_EQ(s.waiting(), 3u);
    EXPECT_TRUE(log.empty());
    // A cancelled waiter owns nothing: its turn goes to the next one.
    tasks[0].abort();
    EXPECT_FALSE(co_await tasks[0].join());
    a.release();
    b.release();
    for (size_t i = 1; i < tasks.size(); ++i) EXPECT_TRUE(co_await tasks[i].join());
    EXPECT_EQ(s.waiting(), 0u);
  }(s, log));
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

// Tasks on every worker contend; a permit is held across a suspension, so
// more holders than permits would show.
TEST(AsyncSemaphore, NeverAdmitsMoreThanItsPermitsAcrossWorkers) {
  auto rt = make_runtime(6);
  AsyncSemaphore s(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  rt->block_on([](Runtime& rt, AsyncSemaphore& s, std::atomic<int>& inside, std::atomic<int>& most) -> awaitable<void> {
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      // The lambda captures nothing because its closure dies at the end of this statement while
      // the coroutine runs on; parameters are kept in the coroutine frame.
      tasks.push_back(spawn(rt.executor(), [](AsyncSemaphore& s, std::atomic<int>& inside,
                                              std::atomic<int>& most) -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 300; ++i) {
          AsyncSemaphore::Permit p = co_await s.acquire();
          const int now = inside.fetch_add(1) + 1;
          // Raises `most` to `now`. A failed exchange reloads `seen`: if `now` is 3 and another
          // task has just stored 2 over 1, the loop retries against 2, then stores 3.
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          co_await boost::asio::post(ex, boost::asio::use_awaitable);
          // Counts out before `p` is destroyed; in the other order a successor could make the
          // count 4 with only 3 permits.
          inside.fetch_sub(1);
        }
      }(s, inside, most)));
    }
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  }(*rt, s, inside, most));
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace tolvo::runtime
