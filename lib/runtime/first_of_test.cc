#include "lib/runtime/first_of.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::ChildFixture;
using testing::Unwound;

// What one side of a race does once started: returns its number after a
// step, throws its name after a step, or waits until cancelled.
enum class Does { kReturn, kThrow, kWait };

awaitable<int> side(Does does, int number, std::atomic<int>& started, std::atomic<bool>& ended) {
  ++started;
  Unwound unwound{&ended};
  Notify never;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (does == Does::kThrow) throw std::runtime_error("side " + std::to_string(number));
  if (does == Does::kWait) co_await never.wait();
  co_return number;
}

// The parent is cancelled after first_of spawned its children but before
// either first ran: the race unwinds as an abort, and neither side runs.
TEST_F(ChildFixture, FirstOfCancelledBeforeTheSidesStartUnwindsAsAnAbort) {
  std::atomic<int> started = 0;
  std::atomic<bool> ended_a = false, ended_b = false;
  bool aborted = false;
  run([&]() -> awaitable<void> {
    cancel_soon();  // queued before the children's first steps
    auto a = side(Does::kReturn, 1, started, ended_a);
    auto b = side(Does::kWait, 2, started, ended_b);
    try {
      co_await first_of(std::move(a), std::move(b));
    } catch (...) {
      aborted = detail::is_operation_aborted(std::current_exception());
    }
  }());
  EXPECT_TRUE(aborted);
  EXPECT_EQ(started, 0);
}

// Both sides run; the winner is the first to succeed, and the other side has
// ended by the time first_of returns.
TEST_F(ChildFixture, FirstOfReturnsTheFirstSuccessAndEndsTheOther) {
  struct Row {
    const char* name;
    Does a, b;
    int index;          // of the winner; -1 when first_of throws
    std::string error;  // what it throws
  } rows[] = {
      {"a returns, b waits", Does::kReturn, Does::kWait, 0, ""},
      {"a waits, b returns", Does::kWait, Does::kReturn, 1, ""},
      {"a throws, b returns later", Does::kThrow, Does::kReturn, 1, ""},
      {"both throw: the first error", Does::kThrow, Does::kThrow, -1, "side 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> started = 0;
    std::atomic<bool> ended_a = false, ended_b = false;
    int index = -1, value = 0;
    bool both_ended = false;
    std::string error;
    run([&]() -> awaitable<void> {
      auto a = side(row.a, 1, started, ended_a);
      auto b = side(row.b, 2, started, ended_b);
      try {
        std::variant<int, int> first = co_await first_of(std::move(a), std::move(b));
        index = static_cast<int>(first.index());
        value = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      both_ended = ended_a && ended_b;
    }());
    io.restart();
    EXPECT_EQ(started, 2);
    EXPECT_TRUE(both_ended);
    EXPECT_EQ(index, row.index);
    if (row.index >= 0) {
      EXPECT_EQ(value, row.index + 1);
    }
    EXPECT_EQ(error, row.error);
  }
}

TEST_F(ChildFixture, FirstOfVoidSidesGiveMonostate) {
  run([&]() -> awaitable<void> {
    auto now = []() -> awaitable<void> { co_return; };
    auto later = []() -> awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    auto a = later();
    auto b = now();
    std::variant<std::monostate, std::monostate> first = co_await first_of(std::move(a), std::move(b));
    EXPECT_EQ(first.index(), 1u);
  }());
}

}  // namespace
}  // namespace tolvo::runtime
