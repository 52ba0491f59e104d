#include "src/host/shutdown_signals.h"

#include <csignal>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"

namespace tolvo::host {
namespace {

using Force = ShutdownSignals::Force;

// The first signal starts the shutdown; the exit is forced by a second
// signal or once the budget has passed on the clock, whichever comes first.
TEST(ShutdownSignals, FirstStartsShutdownThenSecondOrDeadlineForces) {
  struct Case {
    const char* name;
    int first;
    bool second_signal;  // else the budget runs out
    Force forced;
  } cases[] = {
      {"term then deadline", SIGTERM, false, Force::kDeadline},
      {"int then term", SIGINT, true, Force::kSecondSignal},
      {"hup then deadline", SIGHUP, false, Force::kDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = runtime::testing::make_runtime(2);
    auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
    std::promise<int> got;
    std::promise<Force> forced;
    {
      ShutdownSignals signals(
          rt->executor(), clock, [&](int s) { got.set_value(s); }, [&](Force f) { forced.set_value(f); },
          std::chrono::seconds(10));
      EXPECT_FALSE(signals.received());
      ::raise(c.first);
      EXPECT_EQ(got.get_future().get(), c.first);
      EXPECT_TRUE(signals.received());
      clock->wait_for_sleepers(1);  // the budget's wait has begun
      auto force = forced.get_future();
      if (c.second_signal) {
        ::raise(SIGTERM);
      } else {
        clock->advance(std::chrono::seconds(9));
        EXPECT_EQ(force.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock->advance(std::chrono::seconds(1));
      }
      EXPECT_EQ(force.get(), c.forced);
    }
    rt->shutdown();
  }
}

}  // namespace
}  // namespace tolvo::host
