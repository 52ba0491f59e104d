/*
 * Checks both clocks through coroutines run on a runtime built afresh in each test. The held-mode
 * tests that race, abort or advance a sleep first wait until it is registered, and only then act
 * on it, so their outcome does not hang on thread timing. Expected durations are exact for the
 * manual clock, while the real one gets only a lower bound and a time-out.
 */
#include "lib/runtime/clock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/first_of.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;

// Sleeps with a doubling delay, capped, until `budget` has passed on `clock`.
awaitable<int> backoff_until(Clock& clock, Clock::duration budget) {
  const auto start = clock.now();
  Clock::duration delay = 2s;
  int rounds = 0;
  while (clock.now() - start < budget) {
    co_await clock.sleep_for(delay);
    // The cap applies after doubling, so 16 s is followed by 30 s and not 32 s.
    delay = std::min<Clock::duration>(delay * 2, 30s);
    ++rounds;
  }
  co_return rounds;
}

TEST(ManualClock, AdvanceOnSleepRunsThroughABudgetAtOnce) {
  auto rt = make_runtime();
  ManualClock clock;
  const auto start = clock.now();
  int rounds = rt->block_on(backoff_until(clock, 60s));
  // The sleeps add up to 2 + 4 + 8 + 16 + 30 = 60 s; the loop then sees 60 s < 60 s as false and
  // stops after five rounds.
  EXPECT_EQ(rounds, 5);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 30s}));
  EXPECT_EQ(clock.now() - start, 60s);
}

TEST(ManualClock, HeldSleepEndsWhenTheTimeReachesItsDeadline) {
  auto rt = make_runtime();
  ManualClock clock(ManualClock::Mode::kHeld);
  std::atomic<bool> woke = false;
  auto sleeper = [](ManualClock& c, std::atomic<bool>& woke) -> awaitable<void> {
    co_await c.sleep_for(10s);
    woke = true;
  };
  auto task = spawn(rt->executor(), sleeper(clock, woke));
  // Without this wait, advance() could run before the sleep computes its deadline, which would
  // then lie 10 s after the moved reading and stay out of reach.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{10s}));
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(woke);
  // 9 s + 1 s lands exactly on the deadline, and advance() counts an equal reading as due.
  clock.advance(1s);
  EXPECT_TRUE(rt->block_on(task.join()));
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Both deadlines equal the current reading, as saturating_deadline turns -5 s into zero. Even in
// kHeld mode such a sleep makes one trip through the executor and registers nothing; were it held,
// block_on would never return, since nobody advances the clock.
TEST(ManualClock, ADueSleepStillSuspendsOnce) {
  auto rt = make_runtime();
  ManualClock clock(ManualClock::Mode::kHeld);
  rt->block_on([](ManualClock& c) -> awaitable<void> {
    co_await c.sleep_until(c.now());
    co_await c.sleep_for(-5s);
  }(clock));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{0s, 0s}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The race the budgets use: another event wins, the sleep is cancelled and
// leaves nothing registered, and the time has not moved.
TEST(ManualClock, AnEventWinsTheRaceAgainstAHeldSleep) {
  auto rt = make_runtime();
  ManualClock clock(ManualClock::Mode::kHeld);
  Notify wake;
  const auto start = clock.now();
  auto race = [](ManualClock& c, Notify& wake) -> awaitable<bool> {
    auto sleep = c.sleep_for(60s);
    auto woken = wake.wait();
    auto winner = co_await first_of(std::move(sleep), std::move(woken));
    // Index 1 is the second argument of first_of, the notification; index 0 would mean that the
    // sleep ended first.
    co_return winner.index() == 1;
  };
  auto task = spawn(rt->executor(), race(clock, wake));
  // The race must have its sleep registered before the wake-up, so that the test covers cancelling
  // a sleep already under way.
  rt->block_on(clock.until_sleepers(1));
  wake.notify_one();
  Result<bool> woken = rt->block_on(task.join());
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
  clock.wait_for_sleepers(0);
  EXPECT_EQ(clock.now(), start);
}

TEST(ManualClock, AbortedSleepUnwindsAndUnregisters) {
  auto rt = make_runtime();
  ManualClock clock(ManualClock::Mode::kHeld);
  std::atomic<bool> unwound = false;
  auto sleeper = [](ManualClock& c, std::atomic<bool>& unwound) -> awaitable<void> {
    testing::Unwound guard{&unwound};
    co_await c.sleep_for(std::chrono::hours(1));
    ADD_FAILURE() << "the sleep returned";
  };
  auto task = spawn(rt->executor(), sleeper(clock, unwound));
  // Makes the abort hit a suspended sleep and not a task that has yet to start, whose guard would
  // never have been built.
  clock.wait_for_sleepers(1);
  task.abort();
  EXPECT_FALSE(rt->block_on(task.join()));
  EXPECT_TRUE(unwound);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClock, SleepsOnATimerAndSaturatesLongDurations) {
  auto rt = make_runtime();
  Clock& clock = real_clock();
  const auto start = clock.now();
  rt->block_on(clock.sleep_for(2ms));
  // Only a lower bound, because a busy machine may resume the sleep late.
  EXPECT_GE(clock.now() - start, 2ms);
  // A sleep of the longest configurable length does not overflow its
  // deadline into the past: only the time-out ends it.
  auto forever = clock.sleep_for(std::chrono::seconds::max());
  Timed<void> r = rt->block_on(with_timeout(5ms, std::move(forever)));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace tolvo::runtime
