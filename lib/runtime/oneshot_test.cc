/*
 * Takes a one-shot channel through each way it can end here: a value handed across threads, a
 * sender destroyed unsent, a receiver destroyed before the send, and a receive cut off by a
 * timeout. Each test makes a connected pair and then moves a half away or uses it up; send() is
 * called on an rvalue, so a sender is spent by its one send. Where a waiter must exist first, the
 * test polls receiver_waiting() and so does not depend on timing.
 */
#include "lib/runtime/oneshot.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;

TEST(Oneshot, DeliversAValueSentFromAnotherThread) {
  auto rt = make_runtime();
  Oneshot<std::unique_ptr<std::string>> ch = make_oneshot<std::unique_ptr<std::string>>();
  std::thread sender([tx = std::move(ch.sender)]() mutable {
    // Sent once the receiver waits, so the send has a waiter to wake.
    while (!tx.receiver_waiting()) std::this_thread::yield();
    EXPECT_TRUE(std::move(tx).send(std::make_unique<std::string>("hello")));
  });
  rt->block_on([](OneshotReceiver<std::unique_ptr<std::string>>& rx) -> awaitable<void> {
    Result<std::unique_ptr<std::string>> v = co_await rx.receive();
    CO_ASSERT(v.has_value());
    EXPECT_EQ(**v, "hello");
    // The first receive moved the value out, so this one must end at once with an error and not
    // wait.
    Result<std::unique_ptr<std::string>> again = co_await rx.receive();
    CO_ASSERT(!again);
    EXPECT_NE(again.error().find<AlreadyReceived>(), nullptr);
  }(ch.receiver));
  sender.join();
}

TEST(Oneshot, DroppedSenderEndsTheWaitWithAnError) {
  auto rt = make_runtime();
  Oneshot<int> ch = make_oneshot<int>();
  rt->block_on([](Runtime& rt, Oneshot<int>& ch) -> awaitable<void> {
    // The receiver is a by-value parameter and so lives in the coroutine frame; a capture would
    // die with the temporary lambda while the task still runs.
    auto receiver = spawn(rt.executor(), [](OneshotReceiver<int> rx) -> awaitable<Result<int>> {
      co_return co_await rx.receive();
    }(std::move(ch.receiver)));
    // Yield to the workers until the waiter has queued: no time passes in the test.
    while (!ch.sender.receiver_waiting()) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    { OneshotSender<int> gone = std::move(ch.sender); }
    // The outer Result belongs to the task, the inner one to receive(): the task ends normally
    // even though its receive failed.
    Result<Result<int>> end = co_await receiver.join();
    CO_ASSERT(end.has_value());
    CO_ASSERT(!end->has_value());
    EXPECT_NE(end->error().find<SenderDropped>(), nullptr);
    EXPECT_EQ(end->error().message(), kSenderDroppedMessage);
  }(*rt, ch));
}

TEST(Oneshot, SendToADroppedReceiverReportsIt) {
  Oneshot<int> ch = make_oneshot<int>();
  { OneshotReceiver<int> gone = std::move(ch.receiver); }
  EXPECT_FALSE(std::move(ch.sender).send(1));
}

// A receive cancelled while waiting leaves the value for the next receive.
TEST(Oneshot, CancelledReceiveKeepsTheValue) {
  auto rt = make_runtime();
  Oneshot<int> ch = make_oneshot<int>();
  rt->block_on([](Oneshot<int>& ch) -> awaitable<void> {
    EXPECT_FALSE(co_await with_timeout(5ms, ch.receiver.receive()));
    EXPECT_TRUE(std::move(ch.sender).send(42));
    // The outer layer is empty on a timeout, the inner one is the receive's own result; the 1s
    // limit turns a lost value into a failure instead of a hang.
    auto v = co_await with_timeout(1s, ch.receiver.receive());
    CO_ASSERT(v.has_value());
    CO_ASSERT(v->has_value());
    EXPECT_EQ(**v, 42);
  }(ch));
}

}  // namespace
}  // namespace tolvo::runtime
