#include "lib/http/retry.h"

#include <gtest/gtest.h>

namespace tolvo::http {
namespace {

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
  EXPECT_EQ(granted, 10);
  // Withdrawals older than the window no longer count.
  EXPECT_TRUE(budget.withdraw(now + std::chrono::seconds(11)));
}

TEST(UrlHost, HostOrEmpty) {
  EXPECT_EQ(url_host("http://LocalHost:4000/v1"), "localhost");
  EXPECT_EQ(url_host("https://api.example.com/v1/chat"), "api.example.com");
  EXPECT_EQ(url_host(""), "");
  EXPECT_EQ(url_host("not a url"), "");
}

}  // namespace
}  // namespace tolvo::http
