#include "lib/runtime/join.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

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

// Sleeps, notes its id in the completion log, returns it.
awaitable<int> after(std::chrono::milliseconds d, int id, std::vector<int>& done) {
  co_await sleep_for(d);
  done.push_back(id);
  co_return id;
}

TEST(JoinAll, ValuesComeInArgumentOrder) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    std::vector<int> done;
    auto [a, b, c, d] = co_await join_all(after(30ms, 1, done), after(5ms, 2, done), after(15ms, 3, done),
                                          []() -> awaitable<void> { co_return; }());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    static_assert(std::is_same_v<decltype(d), std::monostate>);
    EXPECT_EQ(done, (std::vector<int>{2, 3, 1}));  // they ran side by side
  }());
}

TEST(JoinAll, RangeValuesComeInOrder) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    std::vector<int> done;
    std::vector<awaitable<int>> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(after(std::chrono::milliseconds(25 - 5 * i), i, done));
    std::vector<int> values = co_await join_all(std::move(ops));
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(done, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_TRUE((co_await join_all(std::vector<awaitable<int>>{})).empty());
  }());
}

// One operation fails at once: the others are not cancelled, and the failure
// is rethrown only once they have all ended.
TEST(JoinAll, AFailureCancelsNone) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    std::vector<int> done;
    try {
      co_await join_all([]() -> awaitable<int> {
        throw std::runtime_error("first");
        co_return 0;
      }(), after(20ms, 2, done), after(10ms, 3, done));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(done, (std::vector<int>{3, 2}));
  }());
}

TEST(JoinAll, AbortOfTheCallerCancelsEveryOperation) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Notify never;
    std::atomic<bool> first = false, second = false;
    std::atomic<int> waiting = 0;
    auto task = spawn(rt.executor(), [](Notify& never, std::atomic<bool>& first, std::atomic<bool>& second,
                                        std::atomic<int>& waiting) -> awaitable<void> {
      auto wait = [](Notify& n, std::atomic<bool>& flag, std::atomic<int>& waiting) -> awaitable<void> {
        Unwound marker{&flag};
        ++waiting;
        co_await n.wait();
      };
      co_await join_all(wait(never, first, waiting), wait(never, second, waiting));
    }(never, first, second, waiting));
    co_await testing::wait_for_count(waiting, 2);
    task.abort();
    Result<void> end = co_await task.join();
    CO_ASSERT(!end);
    EXPECT_NE(end.error().find<TaskAborted>(), nullptr);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
  }(*rt));
}

}  // namespace
}  // namespace tolvo::runtime
