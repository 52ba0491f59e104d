/*
 * Checks how the token is validated, replaced and waited for, and how often a new one is
 * requested. Waits meant to time out use the real clock with short limits; those meant to end by a
 * set() or a cancellation use a held ManualClock, so the deadline cannot end them first. Each test
 * that waits makes its own token, because the generation and the debounce state belong to the
 * token and would carry over.
 */
#include "src/manager/token.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>

#include "lib/runtime/clock.h"
#include "tests/support/run_awaitable.h"
#include "src/telemetry/stdout.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run_awaitable;

// Trimming comes before the check, so a newline at the end is accepted and one in the middle is
// refused. A space inside stays.
TEST(WorkspaceToken, Validation) {
  struct Case {
    std::string in;
    std::optional<std::string> stored;  // nullopt: refused
  } cases[] = {
      {"  tok-123 \n", "tok-123"},
      {"", ""},
      {" \t ", ""},
      {"a b", "a b"},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {"a\x7f", std::nullopt},
      // grpc++ aborts the process on these, although they are not control bytes.
      {"a\tb", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<WorkspaceToken> t = WorkspaceToken::shared(c.in);
    // Tests whether a value is present, not whether it is empty: the rows that store "" belong to
    // the accepted ones.
    if (c.stored) {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(t->header(), *c.stored);
    } else {
      ASSERT_FALSE(t) << c.in;
      EXPECT_EQ(t.error().message(), kInvalidTokenError);
    }
  }
}

TEST(WorkspaceToken, SetReplacesOrKeepsEverything) {
  WorkspaceToken t = *WorkspaceToken::shared("old");
  Status bad = t.set("new\nline");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalidTokenError);
  EXPECT_EQ(t.header(), "old");
  EXPECT_EQ(t.generation(), 0u);

  ASSERT_TRUE(t.set("  new  \n"));
  EXPECT_EQ(t.header(), "new");
  EXPECT_EQ(t.generation(), 1u);
  // An empty token is a valid replacement and moves the generation like any other.
  ASSERT_TRUE(t.set(""));
  EXPECT_EQ(t.header(), "");
  EXPECT_EQ(t.generation(), 2u);

  WorkspaceToken copy = t;  // copies share the state
  ASSERT_TRUE(copy.set("third"));
  EXPECT_EQ(t.header(), "third");
}

// The limit is inclusive: from 1 to 5000 is 4999 ms, not due; from 1 to 5001 is 5000 ms, due. The
// last row has the clock behind the last request, which counts as 0 ms.
TEST(WorkspaceToken, RefreshRequestDebounce) {
  struct Case {
    uint64_t last, now;
    bool due;
  } cases[] = {
      {0, 1, true}, {1, 4001, false}, {1, 5000, false}, {1, 5001, true}, {9000, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_request_due(c.last, c.now), c.due) << c.last << " " << c.now;
  }
}

TEST(WorkspaceToken, WaitReturnsAtOnceWithoutAsking) {
  WorkspaceToken t = *WorkspaceToken::shared("a");
  // No callback: nothing can bring a token, so no waiting.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_awaitable(t.wait_for_refresh(0, 10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  std::atomic<int> asked{0};
  t.set_on_rejected([&] { ++asked; });
  t.set_on_rejected([&] { asked += 100; });  // dropped
  ASSERT_TRUE(t.set("b"));
  // The generation is already 1, so a wait that saw 0 returns before the debounce and leaves the
  // first request unused for the next wait.
  EXPECT_TRUE(run_awaitable(t.wait_for_refresh(0, 10s)));
  EXPECT_EQ(asked.load(), 0);

  EXPECT_FALSE(run_awaitable(t.wait_for_refresh(1, 50ms)));
  // Exactly 1 also shows that the second callback was dropped, as it would have added 100.
  EXPECT_EQ(asked.load(), 1);
  // Within 5 s of the last request: no new request, but still a full wait.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_awaitable(t.wait_for_refresh(1, 100ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(asked.load(), 1);
}

TEST(WorkspaceToken, OneSetWakesTenWaitersAndOneRequest) {
  WorkspaceToken t = *WorkspaceToken::shared("a");
  std::atomic<int> asked{0};
  // The debounce reads steady_clock, not the manual clock, so a single request is expected only
  // while all ten waits start within five real seconds.
  t.set_on_rejected([&] { ++asked; });
  // Held: the waits end only by the set.
  runtime::ManualClock clock(runtime::ManualClock::Mode::kHeld);
  asio::io_context io;
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 10; ++i) {
    // Spawned before the threads start, since run() returns at once on a context without work.
    waits.push_back(asio::co_spawn(io, t.wait_for_refresh(0, 10s, clock), asio::use_future));
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });
  // Without this, set() could come before some waits begin; those would return true without ever
  // being woken, and perhaps no request would be made.
  clock.wait_for_sleepers(10);  // every waiter waits
  ASSERT_TRUE(t.set("b"));
  for (auto& w : waits) EXPECT_TRUE(w.get());
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(asked.load(), 1);
}

TEST(WorkspaceToken, ExpiryNoticeLine) {
  WorkspaceToken t = *WorkspaceToken::shared("a");
  t.set_on_rejected(notify_token_expired);
  tolvo::telemetry::flush_stdout();  // earlier lines stay out of the capture
  testing::internal::CaptureStdout();
  EXPECT_FALSE(run_awaitable(t.wait_for_refresh(0, 10ms)));
  EXPECT_FALSE(run_awaitable(t.wait_for_refresh(0, 10ms)));  // debounced
  // Flushed before the capture ends, so that the notice is in the captured text.
  tolvo::telemetry::flush_stdout();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "{\"type\":\"workspace_token_expired\"}\n";
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // Searching on from one past the first match finds a second notice, if the debounce let one
  // through.
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

TEST(WorkspaceToken, AbortedWaitUnwinds) {
  WorkspaceToken t = *WorkspaceToken::shared("a");
  // Even an empty callback is needed: without one the wait returns false at once and there is
  // nothing to cancel.
  t.set_on_rejected([] {});
  runtime::ManualClock clock(runtime::ManualClock::Mode::kHeld);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::future<bool> wait = asio::co_spawn(
      io, t.wait_for_refresh(0, 30s, clock),
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Cancelled while it waits.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Runs on the same io_context as the wait, and one thread runs both, so the signal is emitted
    // where its slot is used and only once the wait is suspended.
    co_await clock.until_sleepers(1);
    signal.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  io.run();
  // run() has returned, so the future is ready and get() rethrows the cancellation without
  // blocking.
  EXPECT_THROW(wait.get(), boost::system::system_error);
  // The abandoned registration is gone; a later set wakes nobody and works.
  EXPECT_TRUE(t.set("b"));
}

}  // namespace
}  // namespace tolvo::manager
