/*
 * Runs both retry loops against scripted sends and checks the delay arithmetic on its own. The
 * helper run() builds a send that fails a set number of times, then collects the result, the
 * number of sends, the hook calls and the sleeps recorded by a ManualClock. The table test
 * compares these with a row per policy, so a wrong count and a wrong delay show up separately.
 */
#include "lib/runtime/retry.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Outcome {
  Status result;
  int sends = 0;
  std::vector<int> logged;  // the send number of each re-send hook
  std::vector<Clock::duration> sleeps;
};

// Runs with_retries where the first `failures` sends fail ("transient" or
// "final" by `kind`).
Outcome run(RetryPolicy policy, int failures, std::string kind) {
  auto rt = testing::make_runtime(1);
  ManualClock clock;
  Outcome out;
  auto body = [&]() -> awaitable<Status> {
    auto send = [&](int n) -> awaitable<Status> {
      // Sends are numbered from 0, so n equals the number of sends already made.
      EXPECT_EQ(n, out.sends);
      ++out.sends;
      if (out.sends <= failures) co_return fail(kind);
      co_return Status{};
    };
    // Only this message is sent again, so a run of kind "final" must stop after one send.
    auto again = [](const Error& e) { return e.message() == "transient"; };
    auto before = [&](const Error& e, int n, std::chrono::milliseconds) {
      EXPECT_EQ(e.message(), "transient");
      out.logged.push_back(n);
    };
    co_return co_await with_retries<void>(policy, clock, std::move(send), std::move(again), std::move(before));
  };
  out.result = rt->block_on(body());
  out.sleeps = clock.sleeps();
  return out;
}

TEST(WithRetries, SendsAtMostThePolicysNumberOfTimes) {
  const RetryPolicy backoff{.max_sends = 4, .first_delay = 250ms};
  // first_delay stays 0, which makes retry_delay() return 0 and the loop skip the sleep.
  const RetryPolicy at_once{.max_sends = 2};
  struct Case {
    const char* name;
    RetryPolicy policy;
    int failures;
    const char* kind;
    bool ok;
    int sends;
    std::vector<Clock::duration> sleeps;
  } cases[] = {
      {"first send succeeds", backoff, 0, "transient", true, 1, {}},
      {"recovers on the third", backoff, 2, "transient", true, 3, {250ms, 500ms}},
      {"gives up after four", backoff, 9, "transient", false, 4, {250ms, 500ms, 1000ms}},
      {"a final failure is not re-sent", backoff, 9, "final", false, 1, {}},
      {"at once: no sleep", at_once, 9, "transient", false, 2, {}},
      {"one send only", RetryPolicy{}, 9, "transient", false, 1, {}},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.policy, c.failures, c.kind);
    EXPECT_EQ(out.result.has_value(), c.ok) << c.name;
    EXPECT_EQ(out.sends, c.sends) << c.name;
    // The hook runs before each re-send but not before the first send, hence one call fewer than
    // sends.
    EXPECT_EQ(out.logged.size(), static_cast<size_t>(c.sends - 1)) << c.name;
    EXPECT_EQ(out.sleeps, c.sleeps) << c.name;
    if (!c.ok) {
      EXPECT_EQ(out.result.error().message(), c.kind) << c.name;
    }
  }
}

// The caller's waits replace the policy's: each sees the failure it follows,
// and a zero wait re-sends at once.
TEST(WithRetriesWaiting, SleepsTheWaitsItIsGiven) {
  auto rt = testing::make_runtime(1);
  ManualClock clock;
  std::vector<std::string> seen;
  auto body = [&]() -> awaitable<Result<int>> {
    auto send = [](int n) -> awaitable<Result<int>> {
      if (n < 3) co_return fail("busy " + std::to_string(n));
      co_return n;
    };
    auto again = [](const Error&) { return true; };
    auto wait = [&](const Error& last, int n) {
      seen.push_back(last.message());
      // Gives 700 ms for n = 1, nothing for n = 2 and 2100 ms for n = 3; the zero wait never
      // reaches the clock, so only two sleeps are recorded.
      return std::chrono::milliseconds(n == 2 ? 0 : 700 * n);
    };
    co_return co_await with_retries_waiting<int>(5, clock, std::move(send), std::move(again), std::move(wait));
  };
  const Result<int> got = rt->block_on(body());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"busy 0", "busy 1", "busy 2"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{700ms, 2100ms}));
}

TEST(RetryDelay, DoublesAndSaturates) {
  const RetryPolicy p{.max_sends = 100, .first_delay = 250ms};
  EXPECT_EQ(retry_delay(p, 0), 0ms);
  EXPECT_EQ(retry_delay(p, 1), 250ms);
  EXPECT_EQ(retry_delay(p, 3), 1000ms);
  // 250 * 2^89 does not fit the count, so the doubling stops early and yields max_delay, which is
  // the largest value by default.
  EXPECT_EQ(retry_delay(p, 90), std::chrono::milliseconds::max());
  EXPECT_EQ(retry_delay(RetryPolicy{.max_sends = 2}, 1), 0ms);
}

TEST(RetryDelay, StopsAtTheCap) {
  const RetryPolicy p{.max_sends = 100, .first_delay = 250ms, .max_delay = 600ms};
  EXPECT_EQ(retry_delay(p, 1), 250ms);
  EXPECT_EQ(retry_delay(p, 2), 500ms);
  // Doubling gives 250, 500, 1000, and the last is cut to 600.
  EXPECT_EQ(retry_delay(p, 3), 600ms);
  EXPECT_EQ(retry_delay(p, 90), 600ms);
  // A first delay already above the cap is cut too, though no doubling takes place.
  EXPECT_EQ(retry_delay(RetryPolicy{.max_sends = 2, .first_delay = 900ms, .max_delay = 600ms}, 1), 600ms);
}

}  // namespace
}  // namespace tolvo::runtime
