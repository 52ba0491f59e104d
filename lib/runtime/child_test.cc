#include "lib/runtime/child.h"

#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::ChildFixture;

// Children of one group, each counting its start; the second waits until cancelled.
awaitable<int> quick(std::atomic<int>& started) {
  ++started;
  co_return 7;
}
awaitable<int> waits(std::atomic<int>& started, Notify& never) {
  ++started;
  co_await never.wait();
  co_return 8;
}

// The parent is cancelled after the children were spawned but before either
// first ran: both end with operation_aborted without running.
TEST_F(ChildFixture, CancelBeforeTheChildrenStartAbortsThem) {
  std::atomic<int> started = 0;
  Notify never;
  std::vector<bool> aborted;
  run([&]() -> awaitable<void> {
    cancel_soon();  // queued before the children's first steps
    auto [order, e1, v1, e2, v2] =
        co_await asio::experimental::make_parallel_group(spawn_child(strand, quick(started)),
                                                         spawn_child(strand, waits(started, never)))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    aborted = {e1 && detail::is_operation_aborted(e1), e2 && detail::is_operation_aborted(e2)};
  }());
  EXPECT_EQ(aborted, (std::vector<bool>{true, true}));
  EXPECT_EQ(started, 0);
}

// A cancellation that comes once the children run reaches the waiting one;
// the finished one keeps its value.
TEST_F(ChildFixture, CancelAfterTheStartReachesTheRunningChild) {
  std::atomic<int> started = 0;
  Notify never;
  std::optional<int> value;
  bool second_aborted = false;
  run([&]() -> awaitable<void> {
    auto group = asio::experimental::make_parallel_group(spawn_child(strand, quick(started)),
                                                         spawn_child(strand, waits(started, never)));
    auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    asio::post(strand, [this] { asio::post(strand, [this] { cancel_soon(); }); });  // after both started
    auto [order, e1, v1, e2, v2] = co_await std::move(wait);
    if (!e1) value = v1;
    second_aborted = e2 && detail::is_operation_aborted(e2);
  }());
  EXPECT_EQ(started, 2);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(second_aborted);
}

TEST_F(ChildFixture, VoidChildCompletesWithoutAValue) {
  bool ran = false;
  std::exception_ptr error = std::make_exception_ptr(1);
  run([&]() -> awaitable<void> {
    auto body = [&]() -> awaitable<void> {
      ran = true;
      co_return;
    };
    auto [order, e] = co_await asio::experimental::make_parallel_group(spawn_child(strand, body()))
                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    error = e;
  }());
  EXPECT_TRUE(ran);
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace tolvo::runtime
