/*
 * Pins down the clamping of saturating_deadline, which adds a duration to a time point, and of
 * saturating_duration, which converts one to the clock's unit. The inputs sit on and around the
 * limits, in several units and representations, where plain arithmetic would overflow or change
 * sign. The tests share only constants and can run in any order.
 */
#include "lib/runtime/deadline.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tolvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using U64Seconds = std::chrono::duration<std::uint64_t>;
using U64Millis = std::chrono::duration<std::uint64_t, std::milli>;
using U64Nanos = std::chrono::duration<std::uint64_t, std::nano>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const Clock::time_point kMax = Clock::time_point::max();

// The 2^64-1 counts are compared unsigned, in their own unit, with the room left above t0. Cast to
// a signed 64-bit count first, 2^64-1 would become -1 and pass for a negative duration.
TEST(SaturatingDeadline, AddsOrClamps) {
  const Clock::time_point t0(1000s);
  EXPECT_EQ(saturating_deadline(t0, 0s), t0);
  EXPECT_EQ(saturating_deadline(t0, -5s), t0);
  EXPECT_EQ(saturating_deadline(t0, 1s), t0 + 1s);
  EXPECT_EQ(saturating_deadline(t0, U64Seconds(86400)), t0 + 24h);
  EXPECT_EQ(saturating_deadline(t0, U64Seconds(kU64Max)), kMax);
  EXPECT_EQ(saturating_deadline(t0, U64Millis(kU64Max)), kMax);
  EXPECT_EQ(saturating_deadline(t0, U64Nanos(kU64Max)), kMax);
  EXPECT_EQ(saturating_deadline(t0, std::chrono::hours::max()), kMax);
  EXPECT_EQ(saturating_deadline(Clock::now(), U64Seconds(kU64Max)), kMax);
}

// With 10 s of room, 9 s fits with 1 s to spare, 10 s is not greater than the room and adds up to
// exactly kMax, and 11 s is clamped. From the epoch the room is the whole of duration::max(), so
// that sum is exact too; at kMax the room is zero and even 1 ns clamps.
TEST(SaturatingDeadline, ExactlyAtTheEdge) {
  const Clock::time_point near_end = kMax - 10s;
  EXPECT_EQ(saturating_deadline(near_end, 9s), kMax - 1s);
  EXPECT_EQ(saturating_deadline(near_end, 10s), kMax);
  EXPECT_EQ(saturating_deadline(near_end, 11s), kMax);
  EXPECT_EQ(saturating_deadline(Clock::time_point(0s), Clock::duration::max()), kMax);
  EXPECT_EQ(saturating_deadline(kMax, 1ns), kMax);
}

TEST(SaturatingDuration, ClampsEveryUnitAtTheMaximum) {
  const Clock::duration kMaxD = kMaxDuration;
  // 100 * 365 * 24 * 3600 = 3,153,600,000 s, so the rows around it test the limit itself and one
  // second more.
  const auto max_secs = static_cast<std::uint64_t>(kMaxDuration.count());
  // Each row holds the result next to the expected value. The NaN row depends on the test being
  // written as !(wide > zero): a NaN fails every ordered comparison, so `wide <= zero` would let
  // it through to the cast.
  struct Case {
    const char* name;
    Clock::duration got, want;
  } cases[] = {
      {"0 s", saturating_duration(U64Seconds(0)), Clock::duration::zero()},
      {"1 s", saturating_duration(U64Seconds(1)), 1s},
      {"the largest", saturating_duration(U64Seconds(max_secs)), kMaxD},
      {"past it", saturating_duration(U64Seconds(max_secs + 1)), kMaxD},
      {"2^64-1 s", saturating_duration(U64Seconds(kU64Max)), kMaxD},
      // Past what the clock's nanoseconds hold: a plain cast wraps here.
      {"9.3e9 s", saturating_duration(U64Seconds(9'300'000'000ull)), kMaxD},
      {"2^64-1 ms", saturating_duration(U64Millis(kU64Max)), kMaxD},
      {"2^64-1 ns", saturating_duration(U64Nanos(kU64Max)), kMaxD},
      {"hours max", saturating_duration(std::chrono::hours::max()), kMaxD},
      {"negative", saturating_duration(-5s), Clock::duration::zero()},
      {"1.5 s", saturating_duration(std::chrono::duration<double>(1.5)), 1500ms},
      {"NaN", saturating_duration(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())),
       Clock::duration::zero()},
      {"infinity", saturating_duration(std::chrono::duration<double>(std::numeric_limits<double>::infinity())), kMaxD},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The largest still adds to the clock without saturating the deadline.
  EXPECT_LT(saturating_deadline(Clock::now(), kMaxD), kMax);
}

}  // namespace
}  // namespace tolvo::runtime
