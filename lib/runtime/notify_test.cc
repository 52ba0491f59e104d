#include "lib/runtime/notify.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A wait that finds no permit times out at once; one that finds it returns.
awaitable<bool> has_permit(Notify& n) { co_return (co_await with_timeout(0ms, n.wait())).has_value(); }

awaitable<void> wait_and_log(Notify& n, int id, std::vector<int>& log) {
  co_await n.wait();
  log.push_back(id);
}

awaitable<void> wait_and_flag(Notify& n, std::atomic<bool>& woke, std::atomic<int>* waiting = nullptr) {
  if (waiting != nullptr) ++*waiting;
  co_await n.wait();
  woke = true;
}

TEST(Notify, StoresOnePermitWhileNobodyWaits) {
  auto rt = make_runtime();
  Notify n;
  rt->block_on([](Notify& n) -> awaitable<void> {
    EXPECT_FALSE(co_await has_permit(n));
    n.notify_one();
    n.notify_one();  // permits do not add up
    EXPECT_TRUE(co_await has_permit(n));
    EXPECT_FALSE(co_await has_permit(n));
  }(n));
}

TEST(Notify, WakesWaitersInArrivalOrder) {
  auto rt = make_runtime();
  Notify n;
  std::vector<int> log;
  rt->block_on([](Notify& n, std::vector<int>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle<void>> tasks;
    for (int id = 0; id < 4; ++id) {
      tasks.push_back(spawn(here, wait_and_log(n, id, log)));
      co_await settle();  // each waiter is queued before the next one starts
    }
    for (int i = 0; i < 4; ++i) {
      n.notify_one();
      co_await settle();
    }
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  }(n, log));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

// A waiter that is cancelled takes nothing: the permit goes to the next
// waiter or is stored, whichever way the cancellation comes.
TEST(Notify, CancelledWaiterLosesNoPermit) {
  auto rt = make_runtime();
  Notify n;
  rt->block_on([](Runtime& rt, Notify& n) -> awaitable<void> {
    std::atomic<bool> a_woke = false, b_woke = false;
    std::atomic<int> waiting = 0;
    auto a = spawn(rt.executor(), wait_and_flag(n, a_woke, &waiting));
    auto b = spawn(rt.executor(), wait_and_flag(n, b_woke, &waiting));
    co_await testing::wait_for_count(waiting, 2);  // both (about to be) queued
    a.abort();
    Result<void> a_end = co_await a.join();
    CO_ASSERT(!a_end);
    EXPECT_NE(a_end.error().find<TaskAborted>(), nullptr);
    n.notify_one();
    EXPECT_TRUE(co_await b.join());
    EXPECT_FALSE(a_woke);
    EXPECT_TRUE(b_woke);

    // Timed out instead of aborted, then notified: the permit is kept.
    EXPECT_FALSE(co_await with_timeout(10ms, n.wait()));
    n.notify_one();
    EXPECT_TRUE(co_await has_permit(n));
  }(*rt, n));
}

// Abort and notify race from different threads: either the waiter woke and
// took the permit, or it did not and the permit is still there.
TEST(Notify, AbortRacingNotifyKeepsExactlyOnePermit) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    int woke_count = 0;
    for (int i = 0; i < 300; ++i) {
      Notify n;
      std::atomic<bool> woke = false;
      auto waiter = spawn(rt.executor(), wait_and_flag(n, woke));
      if (i % 3 == 0) co_await boost::asio::post(rt.executor(), boost::asio::use_awaitable);
      auto notifier = spawn(rt.executor(), [](Notify& n) -> awaitable<void> {
        n.notify_one();
        co_return;
      }(n));
      waiter.abort();
      co_await waiter.join();
      co_await notifier.join();
      bool left = co_await has_permit(n);
      CO_ASSERT(woke.load() != left);
      woke_count += woke ? 1 : 0;
    }
    RecordProperty("woke", woke_count);
  }(*rt));
}

// Two tasks hand a turn back and forth through two Notifies; a lost wake-up
// would stall a pair and trip the time limit.
awaitable<void> ping_pong(Notify& mine, Notify& theirs, int rounds, bool first) {
  for (int i = 0; i < rounds; ++i) {
    if (!first || i > 0) co_await mine.wait();
    theirs.notify_one();
  }
}

TEST(Notify, NoLostWakeUpsAcrossWorkers) {
  auto rt = make_runtime(6);
  constexpr int kPairs = 8;
  constexpr int kRounds = 2000;
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    std::vector<std::unique_ptr<Notify>> notifies;
    std::vector<TaskHandle<void>> tasks;
    for (int p = 0; p < kPairs; ++p) {
      notifies.push_back(std::make_unique<Notify>());
      notifies.push_back(std::make_unique<Notify>());
      Notify& a = *notifies[notifies.size() - 2];
      Notify& b = *notifies.back();
      tasks.push_back(spawn(rt.executor(), ping_pong(a, b, kRounds, true)));
      tasks.push_back(spawn(rt.executor(), ping_pong(b, a, kRounds, false)));
    }
    for (auto& t : tasks) {
      auto end = co_await with_timeout(10s, t.join());
      CO_ASSERT(end.has_value());  // else a pair stalled
      EXPECT_TRUE(*end);
    }
  }(*rt));
}

// Plain threads notify while one task consumes; the task must see the last
// increment however the notifications collapse.
TEST(Notify, NoLostWakeUpsFromForeignThreads) {
  auto rt = make_runtime();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  Notify n;
  std::atomic<int> produced = 0;
  auto consumer = rt->block_on([](Runtime& rt, Notify& n, std::atomic<int>& produced) -> awaitable<TaskHandle<int>> {
    co_return spawn(rt.executor(), [](Notify& n, std::atomic<int>& produced) -> awaitable<int> {
      int wakeups = 0;
      while (produced.load() < kThreads * kPerThread) {
        co_await n.wait();
        ++wakeups;
      }
      co_return wakeups;
    }(n, produced));
  }(*rt, n, produced));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        produced.fetch_add(1);
        n.notify_one();
      }
    });
  }
  for (auto& t : producers) t.join();
  rt->block_on([](TaskHandle<int>& consumer) -> awaitable<void> {
    auto end = co_await with_timeout(5s, consumer.join());
    CO_ASSERT(end.has_value());  // else the consumer missed the last wake-up
    // Zero wake-ups is fine: the producers may finish before the consumer
    // first looks. What matters is that it ends.
    EXPECT_TRUE(end->has_value());
  }(consumer));
}

}  // namespace
}  // namespace tolvo::runtime
