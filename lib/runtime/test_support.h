// Helpers for the runtime's tests: a small runtime, and coroutines that let
// other tasks run or time pass.
#ifndef TOLVO_LIB_RUNTIME_TEST_SUPPORT_H_
#define TOLVO_LIB_RUNTIME_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"

// ASSERT_TRUE for coroutines returning awaitable<void>: gtest's own returns.
#define CO_ASSERT(cond)                                 \
  if (!(cond)) {                                        \
    ADD_FAILURE() << "assertion failed: " << #cond;     \
    co_return;                                          \
  }

namespace tolvo::runtime::testing {

inline std::unique_ptr<Runtime> make_runtime(unsigned workers = 4) {
  Result<std::unique_ptr<Runtime>> rt = Runtime::create({.worker_threads = workers, .blocking_threads = 4});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Lets every handler already queued on this executor run, a few rounds deep.
inline boost::asio::awaitable<void> settle(int rounds = 20) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Returns once `count` has reached `at_least` (another task or thread
// counts up), polling every millisecond.
inline boost::asio::awaitable<void> wait_for_count(const std::atomic<int>& count, int at_least) {
  while (count.load() < at_least) co_await sleep_for(std::chrono::milliseconds(1));
}

// Sets a flag when destroyed: shows that a coroutine frame unwound. Threads
// may block on it with flag.wait(false).
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() {
    flag->store(true);
    flag->notify_all();
  }
};

}  // namespace tolvo::runtime::testing

#endif  // TOLVO_LIB_RUNTIME_TEST_SUPPORT_H_
