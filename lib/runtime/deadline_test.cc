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

TEST(SaturatingDeadline, ExactlyAtTheEdge) {
  const Clock::time_point near_end = kMax - 10s;
  EXPECT_EQ(saturating_deadline(near_end, 9s), kMax - 1s);
  EXPECT_EQ(saturating_deadline(near_end, 10s), kMax);
  EXPECT_EQ(saturating_deadline(near_end, 11s), kMax);
  EXPECT_EQ(saturating_deadline(Clock::time_point(0s), Clock::duration::max()), kMax);
  EXPECT_EQ(saturating_deadline(kMax, 1ns), kMax);
}

}  // namespace
}  // namespace tolvo::runtime
