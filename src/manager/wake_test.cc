#include "src/manager/wake.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "lib/runtime/clock.h"
#include "tests/support/run_awaitable.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::run_awaitable;

// How a wait ends: a fire before it, a fire from another thread while it
// waits, or the deadline; on the real clock and on a manual one.
TEST(Wake, EndsOnTheFirstFireOrTheDeadline) {
  enum class Fire { kBefore, kFromThread, kNever };
  struct Case {
    const char* name;
    Fire fire;
    bool manual_clock;
    int want;
  } cases[] = {
      {"fired before the wait", Fire::kBefore, false, 7},
      {"fired from a thread", Fire::kFromThread, false, 7},
      {"deadline", Fire::kNever, false, Wake::kTimedOut},
      {"manual clock, fired before", Fire::kBefore, true, 7},
      {"manual clock, fired from a thread", Fire::kFromThread, true, 7},
      {"manual clock, deadline", Fire::kNever, true, Wake::kTimedOut},
  };
  for (const Case& c : cases) {
    runtime::ManualClock manual(runtime::ManualClock::Mode::kHeld);
    int got = run_awaitable([&]() -> asio::awaitable<int> {
      auto wake = Wake::make(co_await asio::this_coro::executor);
      auto link = std::make_shared<WakeLink>(wake.get());
      DetachOnExit detach(link);
      std::thread firer;
      if (c.fire == Fire::kBefore) {
        link->fire(7);
        link->fire(8);  // only the first counts
      }
      if (c.fire == Fire::kFromThread) {
        firer = std::thread([link] {
          link->fire(7);
          link->fire(8);
        });
      }
      // A deadline far off unless nothing fires: then one already passed.
      const bool soon = c.fire == Fire::kNever;
      int code = c.manual_clock
                     ? co_await wake->wait_until(manual, soon ? manual.now() : manual.now() + 1h)
                     : co_await wake->wait_until(soon ? Steady::now() : Steady::now() + 1h);
      if (firer.joinable()) firer.join();
      co_return code;
    }());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A fire that comes after the wait ended, through a detached link or on the
// Wake itself, changes nothing and touches nothing freed.
TEST(Wake, LateFiresAreHarmless) {
  std::shared_ptr<WakeLink> link;
  int got = run_awaitable([&]() -> asio::awaitable<int> {
    auto wake = Wake::make(co_await asio::this_coro::executor);
    link = std::make_shared<WakeLink>(wake.get());
    DetachOnExit detach(link);
    int code = co_await wake->wait_until(Steady::now());
    wake->fire(3);
    co_return code;
  }());
  EXPECT_EQ(got, Wake::kTimedOut);
  link->fire(4);
}

// A cancelled wait unwinds with operation_aborted, on either clock, and
// leaves no timer that would hold the io_context until the deadline.
TEST(Wake, CancelledWaitUnwinds) {
  for (bool manual_clock : {false, true}) {
    runtime::ManualClock manual(runtime::ManualClock::Mode::kHeld);
    asio::io_context io;
    asio::cancellation_signal signal;
    std::shared_ptr<Wake> wake = Wake::make(io.get_executor());
    auto wait = [&]() -> asio::awaitable<int> {
      co_return manual_clock ? co_await wake->wait_until(manual, manual.now() + 1h)
                             : co_await wake->wait_until(Steady::now() + 1h);
    };
    std::future<int> result =
        asio::co_spawn(io, wait(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_THROW(result.get(), boost::system::system_error) << manual_clock;
  }
}

// Deadlines of waits that overlap: a wait that begins later with an earlier
// deadline times out at its own deadline, not at the other's, and the other
// still ends on its fire.
TEST(Wake, OverlappingWaitsEachKeepTheirDeadline) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto far = Wake::make(io.get_executor());
  auto near = Wake::make(io.get_executor());
  auto wait = [](std::shared_ptr<Wake> wake, Steady::time_point deadline) -> asio::awaitable<int> {
    co_return co_await wake->wait_until(deadline);
  };
  std::future<int> far_result = asio::co_spawn(io, wait(far, Steady::now() + 1h), asio::use_future);
  std::future<int> near_result = asio::co_spawn(io, wait(near, Steady::now() + 20ms), asio::use_future);
  ASSERT_EQ(near_result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(near_result.get(), Wake::kTimedOut);
  EXPECT_EQ(far_result.wait_for(0s), std::future_status::timeout);
  far->fire(7);
  ASSERT_EQ(far_result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(far_result.get(), 7);
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace tolvo::manager
