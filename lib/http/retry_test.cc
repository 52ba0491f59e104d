/*
 * Checks the retry budget, the wait before a retry and host extraction. Time and jitter are passed
 * in as fixed values, so nothing sleeps and each expected number is exact.
 */
#include "lib/http/retry.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

// With no reserve, every fifth deposit makes one retry affordable, so 50 requests earn 0.2 * 50 =
// 10.
TEST(RetryBudget, RetriesAddAtMostTheRatioOfRequests) {
  RetryBudget budget(0.2, 0.0);
  auto now = RetryBudget::Clock::now();
  int granted = 0;
  for (int i = 0; i < 50; ++i) {
    budget.deposit(now);
    if (budget.withdraw(now)) granted++;
  }
  EXPECT_EQ(granted, 10);
}

TEST(RetryBudget, ReserveAndWindow) {
  RetryBudget budget(0.2, 1.0);  // ten retries of reserve over the ten-second window
  auto now = RetryBudget::Clock::now();
  int granted = 0;
  while (budget.withdraw(now)) granted++;
  // All withdrawals use the same instant, so the loop ends when the reserve of 1.0 * 10 is used
  // up.
  EXPECT_EQ(granted, 10);
  // Withdrawals older than the window no longer count.
  EXPECT_TRUE(budget.withdraw(now + std::chrono::seconds(11)));
}

TEST(RetryWait, BackOffGrowsJitteredAndCapped) {
  const runtime::RetryPolicy p = RetryOptions{}.policy;  // 100 ms doubling, capped at 2 s
  using std::chrono::milliseconds;
  // Jitter 0 gives half the policy's delay and jitter 1 all of it. Retry 3 has a delay of 100 * 8
  // = 800 ms, hence 400 to 800; retry 5 would reach 3200 ms but is held at 2000.
  struct Case {
    int retry;
    milliseconds low, high;  // at jitter 0 and 1
  } cases[] = {
      {0, milliseconds(50), milliseconds(100)},
      {1, milliseconds(100), milliseconds(200)},
      {3, milliseconds(400), milliseconds(800)},
      {5, milliseconds(1000), milliseconds(2000)},
      {40, milliseconds(1000), milliseconds(2000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_backoff(p, c.retry, 0.0), c.low) << c.retry;
    EXPECT_EQ(retry_backoff(p, c.retry, 1.0), c.high) << c.retry;
    const milliseconds mid = retry_backoff(p, c.retry, 0.5);
    EXPECT_GT(mid, c.low) << c.retry;
    EXPECT_LT(mid, c.high) << c.retry;
  }
}

// Retry 0 with jitter 0 backs off for 50 ms, a value no accepted header here yields, so 50 shows
// that the header was rejected. The dates are measured from the fixed now: 08:49:40 is 3 s later.
TEST(RetryWait, RetryAfterSecondsOrDateUpToTheCap) {
  RetryOptions p;  // cap 5 s
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string_view> header;
    milliseconds want;
  } cases[] = {
      {"2", milliseconds(2000)},
      {" 0 ", milliseconds(0)},
      {"3600", milliseconds(5000)},
      {"99999999999999999999999", milliseconds(5000)},
      {"Sun, 06 Nov 1994 08:49:40 GMT", milliseconds(3000)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", milliseconds(5000)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},
      {"soon", milliseconds(50)},  // unparsable: the back-off
      {"-3", milliseconds(50)},
      {std::nullopt, milliseconds(50)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_wait(p, 0, 0.0, c.header, now), c.want) << c.header.value_or("(none)");
  }
}

TEST(UrlHost, HostOrEmpty) {
  EXPECT_EQ(url_host("http://LocalHost:4000/v1"), "localhost");
  EXPECT_EQ(url_host("https://api.example.com/v1/chat"), "api.example.com");
  EXPECT_EQ(url_host(""), "");
  EXPECT_EQ(url_host("not a url"), "");
}

}  // namespace
}  // namespace tolvo::http
