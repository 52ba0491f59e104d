#include "src/telemetry/hooks.h"

#include <gtest/gtest.h>

namespace tolvo::telemetry {
namespace {

using std::chrono::seconds;
const SiteThrottle::Clock::time_point t0{seconds(1000)};

TEST(SiteThrottle, LimitPerWindow) {
  SiteThrottle t(2);
  EXPECT_TRUE(t.allow("a", t0));
  EXPECT_TRUE(t.allow("a", t0 + seconds(1)));
  EXPECT_FALSE(t.allow("a", t0 + seconds(59)));
  EXPECT_TRUE(t.allow("b", t0 + seconds(59)));       // sites are independent
  EXPECT_FALSE(t.allow("a", t0 - seconds(5)));       // an earlier instant keeps the window
  EXPECT_TRUE(t.allow("a", t0 + seconds(60)));       // a new window
  EXPECT_TRUE(t.allow("a", t0 + seconds(61)));
  EXPECT_FALSE(t.allow("a", t0 + seconds(62)));
}

TEST(SiteThrottle, ForgetsEverySiteAt1024Keys) {
  SiteThrottle t(1);
  EXPECT_TRUE(t.allow("hot", t0));
  for (int i = 0; i < 1022; ++i) ASSERT_TRUE(t.allow("k" + std::to_string(i), t0));
  EXPECT_TRUE(t.allow("k1022", t0));   // 1023 known + 1 new = 1024 kept
  EXPECT_FALSE(t.allow("hot", t0));    // still remembered
  EXPECT_TRUE(t.allow("k1023", t0));   // 1024 known + 1 new: cleared first
  EXPECT_TRUE(t.allow("hot", t0));     // forgotten, so allowed again
}

TEST(Hooks, EventThrottleAndFingerprint) {
  SiteThrottle t(kEventsPerSite);
  reporting::Event e{.logger = "tolvo::x", .message = "failed"};
  ASSERT_TRUE(event_hook(t, e, t0));
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"tolvo::x", "failed"}));
  reporting::Event again{.logger = "tolvo::x", .message = "failed"};
  EXPECT_FALSE(event_hook(t, again, t0 + seconds(30)));
  reporting::Event other{.logger = "tolvo::x", .message = "other"};
  EXPECT_TRUE(event_hook(t, other, t0 + seconds(30)));
  reporting::Event later{.logger = "tolvo::x", .message = "failed"};
  EXPECT_TRUE(event_hook(t, later, t0 + seconds(60)));

  // Exceptions and events without logger or message are never throttled nor fingerprinted.
  for (int i = 0; i < 3; ++i) {
    reporting::Event ex{.logger = "tolvo::x", .message = "failed", .exceptions = {{"T", "v"}}};
    EXPECT_TRUE(event_hook(t, ex, t0 + seconds(61)));
    EXPECT_TRUE(ex.fingerprint.empty());
    reporting::Event bare{.message = "failed"};
    EXPECT_TRUE(event_hook(t, bare, t0 + seconds(61)));
  }
}

TEST(Hooks, LogRecordsTwentyPerFileAndLine) {
  SiteThrottle t(kLogsPerSite);
  reporting::LogRecord r;
  r.attributes = {{"code.file.path", "src/a.cc"}, {"code.line.number", 7}};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(log_hook(t, r, t0)) << i;
  EXPECT_FALSE(log_hook(t, r, t0));
  r.attributes["code.line.number"] = 8;
  EXPECT_TRUE(log_hook(t, r, t0));
  // The key renders attributes as JSON: the string "7" and the number 7 differ.
  r.attributes["code.line.number"] = "7";
  EXPECT_TRUE(log_hook(t, r, t0));
}

}  // namespace
}  // namespace tolvo::telemetry
