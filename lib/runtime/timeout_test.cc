/*
 * Checks the ways out of with_timeout: a value, a time-out, an exception from the operation and an
 * abort of the calling task. Where the operation must lose, it waits on a Notify that nobody
 * signals, so only cancellation can end it. A marker in its frame then shows that it had unwound
 * by the time the caller went on.
 */
#include "lib/runtime/timeout.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::sleep_for;
using testing::Unwound;

// Added to the current time as it is, this would overflow the clock's count, so it exercises the
// saturating deadline.
constexpr std::chrono::duration<std::uint64_t> kLongestConfigurable{std::numeric_limits<std::uint64_t>::max()};

awaitable<int> answer_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return 42;
}

awaitable<void> wait_forever(Notify& never, std::atomic<bool>& unwound, std::atomic<int>* waiting = nullptr) {
  // Made before the count goes up, so whoever sees the count knows that an unwinding will set the
  // flag.
  Unwound marker{&unwound};
  if (waiting != nullptr) ++*waiting;
  co_await never.wait();
}

TEST(WithTimeout, ValueBeforeTheDeadline) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    Timed<int> v = co_await with_timeout(1s, answer_after(1ms));
    CO_ASSERT(v.has_value());
    EXPECT_EQ(*v, 42);
    // A deadline that wrapped round into the past would give TimedOut here instead of 42.
    Timed<int> far = co_await with_timeout(kLongestConfigurable, answer_after(1ms));
    CO_ASSERT(far.has_value());
    EXPECT_EQ(*far, 42);
  }());
}

TEST(WithTimeout, TimeOutCancelsAndAwaitsTheOperation) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    Notify never;
    std::atomic<bool> unwound = false;
    auto start = std::chrono::steady_clock::now();
    Timed<void> r = co_await with_timeout(10ms, wait_forever(never, unwound));
    EXPECT_FALSE(r);
    EXPECT_TRUE(unwound);  // gone before with_timeout returned
    // `start` is read before with_timeout computes its deadline, so the full 10 ms must have
    // passed. There is no upper bound, as a busy machine may be late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  }());
}

TEST(WithTimeout, RethrowsWhatTheOperationThrew) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    try {
      // The exception leaves the child coroutine as an exception_ptr and is rethrown here, so its
      // type and text both survive.
      co_await with_timeout(1s, []() -> awaitable<int> {
        throw std::logic_error("bad");
        co_return 0;
      }());
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "bad");
    }
  }());
}

// The longest configurable limit never fires, and aborting the caller still
// cancels the operation (and is not taken for a time-out).
TEST(WithTimeout, AbortOfTheCallerUnderAHugeLimit) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Notify never;
    std::atomic<bool> unwound = false, timed_out = false;
    std::atomic<int> waiting = 0;
    auto task = spawn(rt.executor(), [](Notify& never, std::atomic<bool>& unwound, std::atomic<bool>& timed_out,
                                        std::atomic<int>& waiting) -> awaitable<void> {
      Timed<void> r = co_await with_timeout(kLongestConfigurable, wait_forever(never, unwound, &waiting));
      timed_out = !r;
    }(never, unwound, timed_out, waiting));
    // An abort before the operation began would leave no marker to destroy, and `unwound` would
    // stay false.
    co_await testing::wait_for_count(waiting, 1);
    co_await sleep_for(5ms);  // the huge limit does not fire
    EXPECT_FALSE(task.is_finished());
    task.abort();
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_NE(end.error().find<TaskAborted>(), nullptr);
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(timed_out);
  }(*rt));
}

}  // namespace
}  // namespace tolvo::runtime
