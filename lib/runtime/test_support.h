// Helpers for the runtime's tests: a small runtime, a strand whose steps run
// in a fixed order, and coroutines that let other tasks run or time pass.
#ifndef TOLVO_LIB_RUNTIME_TEST_SUPPORT_H_
#define TOLVO_LIB_RUNTIME_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

// Whether `done` holds within `bound`, checked as often as the thread can
// (a spin with yields: for waits on another thread's step, which a sleeping
// poll could miss the timing of).
template <class Pred>
bool within(std::chrono::steady_clock::duration bound, Pred done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::unique_ptr<Runtime> make_runtime(unsigned workers = 4) {
  Result<std::unique_ptr<Runtime>> rt = Runtime::create({.worker_threads = workers, .blocking_threads = 4});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// One thread and a never-blocking strand (what a run's tracking executor
// gives): every step is a post, so the order of steps is fixed.
struct ChildFixture : ::testing::Test {
  boost::asio::io_context io;
  boost::asio::any_io_executor strand = boost::asio::make_strand(
      boost::asio::any_io_executor(boost::asio::require(io.get_executor(), boost::asio::execution::blocking.never)));
  boost::asio::cancellation_signal cancel;  // the parent's slot, strand only

  // The parent's completion: no associated executor, so the parent's
  // cancellation is delivered at once, not posted.
  struct Done {
    boost::asio::cancellation_slot slot;
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr) const {}
  };

  // Runs `parent` on the strand under `cancel` until nothing is left to do.
  void run(boost::asio::awaitable<void> parent) {
    boost::asio::co_spawn(strand, std::move(parent), Done{cancel.slot()});
    io.run();
  }
  // Emits the parent's cancellation once what is queued so far has run.
  void cancel_soon() {
    boost::asio::post(strand, [this] { cancel.emit(boost::asio::cancellation_type::terminal); });
  }
};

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
