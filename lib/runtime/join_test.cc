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
using testing::Unwound;

// Operations that end when the test says: each counts itself in, waits at
// its gate, then notes its id in the completion log.
struct Gates {
  Notify gate[5];
  std::atomic<int> started = 0, finished = 0;
  std::vector<int> done;  // appended by the operations, on the joining strand
};

awaitable<int> gated(Gates& g, int id) {
  ++g.started;
  co_await g.gate[id].wait();
  g.done.push_back(id);
  ++g.finished;
  co_return id;
}

// Once `count` operations have started (so they run side by side), opens the
// gates in `order`, each after the operation before it has ended.
awaitable<void> open_in_order(Gates& g, int count, std::vector<int> order) {
  co_await testing::wait_for_count(g.started, count);
  for (size_t i = 0; i < order.size(); ++i) {
    g.gate[order[i]].notify_one();
    co_await testing::wait_for_count(g.finished, static_cast<int>(i) + 1);
  }
}

TEST(JoinAll, ValuesComeInArgumentOrder) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Gates g;
    auto opener = spawn(rt.executor(), open_in_order(g, 3, {2, 3, 1}));
    auto [a, b, c, d] = co_await join_all(gated(g, 1), gated(g, 2), gated(g, 3),
                                          []() -> awaitable<void> { co_return; }());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    static_assert(std::is_same_v<decltype(d), std::monostate>);
    EXPECT_EQ(g.done, (std::vector<int>{2, 3, 1}));
    EXPECT_TRUE(co_await opener.join());
  }(*rt));
}

TEST(JoinAll, RangeValuesComeInOrder) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Gates g;
    auto opener = spawn(rt.executor(), open_in_order(g, 5, {4, 3, 2, 1, 0}));
    std::vector<awaitable<int>> ops;
    for (int i = 0; i < 5; ++i) ops.push_back(gated(g, i));
    std::vector<int> values = co_await join_all(std::move(ops));
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(g.done, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_TRUE(co_await opener.join());
    EXPECT_TRUE((co_await join_all(std::vector<awaitable<int>>{})).empty());
  }(*rt));
}

// One operation fails at once: the others are not cancelled, and the failure
// is rethrown only once they have all ended.
TEST(JoinAll, AFailureCancelsNone) {
  auto rt = make_runtime();
  rt->block_on([](Runtime& rt) -> awaitable<void> {
    Gates g;
    auto opener = spawn(rt.executor(), open_in_order(g, 2, {3, 2}));
    try {
      co_await join_all([]() -> awaitable<int> {
        throw std::runtime_error("first");
        co_return 0;
      }(), gated(g, 2), gated(g, 3));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(g.done, (std::vector<int>{3, 2}));
    EXPECT_TRUE(co_await opener.join());
  }(*rt));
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
