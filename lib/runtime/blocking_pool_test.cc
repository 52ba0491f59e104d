/*
 * Checks how the pool starts, reuses, retires and stops its threads. Jobs block on a Gate so that
 * a test decides how long a thread stays busy, and state that changes on other threads is polled
 * with eventually() instead of being timed with sleeps.
 */
#include "lib/runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::runtime {
namespace {

using namespace std::chrono_literals;

// A door jobs wait at until the test opens it.
struct Gate {
  // Single use: a second open() would throw from set_value.
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
};

// Waits until `done` holds, failing after 10 s.
template <class Pred>
bool eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BlockingPool, StartsThreadsOnDemandUpToTheLimit) {
  BlockingPool pool(3, 1h);
  EXPECT_EQ(pool.threads(), 0u);

  Gate gate;
  std::atomic<int> running = 0, most = 0, finished = 0;
  auto job = [&] {
    int now = ++running;
    // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
    // when 2 and 3 race, 3 wins in either order.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.opened.wait();
    --running;
    ++finished;
  };
  for (int i = 0; i < 5; ++i) pool.post(job);
  // Three run side by side; the other two wait for a free thread.
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPool, AnIdleThreadTakesTheNextJob) {
  BlockingPool pool(4, 1h);
  std::thread::id first;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> ran_on = ran.get_future();
    pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
    std::thread::id id = ran_on.get();
    if (i == 0) first = id;
    EXPECT_EQ(id, first);
    EXPECT_EQ(pool.threads(), 1u);
    // The future is ready before the worker has gone back to waiting. Posting in that gap would
    // find no idle thread and start a second one, so the next round waits for it.
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  }
}

TEST(BlockingPool, IdleThreadsEndAfterTheKeepAlive) {
  BlockingPool pool(4, 1ms);
  Gate gate;
  std::atomic<int> started = 0;
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      ++started;
      gate.opened.wait();
    });
  }
  // Both jobs are held at the gate, so neither thread can serve the other's job or reach its
  // keep-alive.
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));

  // A job after they ended starts a thread again.
  std::promise<void> ran;
  pool.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, StopDropsQueuedJobsAndWaitsForRunningOnes) {
  auto pool = std::make_unique<BlockingPool>(1, 1h);
  Gate gate;
  std::atomic<bool> started = false, first_done = false;
  pool->post([&] {
    started = true;
    gate.opened.wait();
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  // Queued behind the running job: destroyed unrun at stop().
  auto queued = std::make_shared<int>(0);
  std::weak_ptr<int> queued_alive = queued;
  std::atomic<bool> queued_ran = false;
  // The closure is now the only owner, so `queued_alive` expires exactly when the pool destroys
  // the job.
  pool->post([held = std::move(queued), &queued_ran] { queued_ran = true; });
  pool->stop();
  EXPECT_TRUE(queued_alive.expired());

  std::atomic<bool> late_ran = false;
  pool->post([&] { late_ran = true; });  // refused after stop()

  // join() waits for the running job, so the gate has to open first.
  gate.open();
  pool->join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(pool->threads(), 0u);
}

}  // namespace
}  // namespace tolvo::runtime
