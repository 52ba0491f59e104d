// For the desktop client's tests: a clock on which the pipeline's short
// waits (probe spacing, settle pauses, fixed sleeps) pass at once, time
// jumping to their deadline, while longer ones (probe limits) last until
// they are cancelled. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_PROBE_CLOCK_TEST_UTIL_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_PROBE_CLOCK_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/clock.h"

namespace tolvo::agent::tools::mcp::computer_http {

class ProbeClock : public runtime::Clock {
 public:
  explicit ProbeClock(duration instant = std::chrono::milliseconds(250)) : instant_(instant) {}

  time_point now() const override { return time_point(duration(now_.load())); }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    const time_point start = now();
    if (deadline - start <= instant_) {
      {
        std::lock_guard lock(mu_);
        instant_sleeps_.push_back(deadline - start);
      }
      const duration::rep want = deadline.time_since_epoch().count();
      duration::rep seen = now_.load();
      while (seen < want && !now_.compare_exchange_weak(seen, want)) {
      }
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_return;
    }
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await forever.async_wait(boost::asio::use_awaitable);
  }

  // The sleeps that passed at once, as asked, in order.
  std::vector<duration> instant_sleeps() const {
    std::lock_guard lock(mu_);
    return instant_sleeps_;
  }

 private:
  const duration instant_;
  std::atomic<duration::rep> now_{duration(std::chrono::hours(1000)).count()};
  mutable std::mutex mu_;
  std::vector<duration> instant_sleeps_;  // guarded by mu_
};

}  // namespace tolvo::agent::tools::mcp::computer_http

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_HTTP_PROBE_CLOCK_TEST_UTIL_H_
