#include "lib/runtime/timer.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/first_of.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

awaitable<void> wait_for(Steady::duration d) {
  co_await async_wait_until(co_await asio::this_coro::executor, Steady::now() + d, asio::use_awaitable);
}

// Waits of several lengths on one thread end in deadline order, each no
// sooner than its deadline, and run() lasts until the last: the waits count
// as work of their io_context.
TEST(AsyncWaitUntil, EndsEachWaitAtItsDeadlineInOrder) {
  struct Case {
    Steady::duration after;
    int id;
  };
  const std::vector<Case> cases = {{30ms, 3}, {-1s, 0}, {10ms, 2}, {0ms, 1}};
  asio::io_context io;
  std::vector<int> order;
  std::vector<bool> late_enough;
  for (const Case& c : cases) {
    auto one = [](Case c, std::vector<int>& order, std::vector<bool>& late_enough) -> awaitable<void> {
      const auto deadline = Steady::now() + c.after;
      co_await async_wait_until(co_await asio::this_coro::executor, deadline, asio::use_awaitable);
      late_enough.push_back(Steady::now() >= deadline);
      order.push_back(c.id);
    };
    asio::co_spawn(io, one(c, order, late_enough), asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(late_enough, std::vector<bool>(cases.size(), true));
}

// A sleep that loses first_of ends on the worker that cancelled it, as part
// of that worker's step: its end is not queued behind other work on the
// io_context (which would wake an idle worker for it).
TEST(AsyncWaitUntil, CancelledWaitEndsInTheCancellingStep) {
  auto rt = testing::make_runtime(1);
  Notify go;
  std::atomic<bool> queued_ran = false;
  auto racer = [](Notify& go, std::atomic<bool>& queued_ran) -> awaitable<bool> {
    auto wait = [](Notify& go, std::atomic<bool>& queued_ran) -> awaitable<void> {
      co_await go.wait();
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      asio::post(io.get_executor(), [&queued_ran] { queued_ran = true; });
    };
    auto first = co_await first_of(wait(go, queued_ran), wait_for(1h));
    co_return first.index() == 0 && !queued_ran;
  };
  auto task = spawn(rt->executor(), racer(go, queued_ran));
  go.notify_one();
  Result<bool> before_queued = rt->block_on(task.join());
  ASSERT_TRUE(before_queued.has_value());
  EXPECT_TRUE(*before_queued);
}

// An aborted sleep ends with operation_aborted, which unwinds its task.
TEST(AsyncWaitUntil, AbortedWaitUnwindsItsTask) {
  auto rt = testing::make_runtime(2);
  std::atomic<bool> unwound = false;
  std::atomic<bool> started = false;
  auto sleeper = [](std::atomic<bool>& started, std::atomic<bool>& unwound) -> awaitable<void> {
    testing::Unwound guard{&unwound};
    started = true;
    co_await wait_for(1h);
    ADD_FAILURE() << "the wait returned";
  };
  auto task = spawn(rt->executor(), sleeper(started, unwound));
  while (!started) std::this_thread::yield();
  task.abort();
  EXPECT_FALSE(rt->block_on(task.join()));
  EXPECT_TRUE(unwound);
}

// A wait still pending when its io_context goes is destroyed with it, never
// run afterwards on a context that is gone.
TEST(AsyncWaitUntil, PendingWaitGoesWithItsContext) {
  std::atomic<bool> unwound = false;
  std::atomic<bool> resumed = false;
  {
    asio::io_context io;
    auto sleeper = [](std::atomic<bool>& resumed, std::atomic<bool>& unwound) -> awaitable<void> {
      testing::Unwound guard{&unwound};
      co_await async_wait_until(co_await asio::this_coro::executor, Steady::now() + 20ms, asio::use_awaitable);
      resumed = true;
    };
    asio::co_spawn(io, sleeper(resumed, unwound), asio::detached);
    io.poll();
  }
  EXPECT_TRUE(unwound);
  // Past the deadline, the timer thread finds nothing of it left to run.
  asio::io_context later;
  asio::co_spawn(later, wait_for(40ms), asio::detached);
  later.run();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tolvo::runtime
