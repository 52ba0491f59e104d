/*
 * Runs tasks against one AsyncRwLock and checks who gets in, in what order and beside whom. In the
 * tests that keep a log, a task adds "+name" once it holds the lock and "-name" before it lets go.
 * Requests queue behind a hold kept by the test body, which then releases it, aborts a request, or
 * does both. The last test runs tasks in parallel instead and detects conflicting holds with
 * atomic counters.
 */
#include "lib/runtime/rwlock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::make_runtime;
using testing::settle;

// GCC 12 mishandles awaitables inside ?: (it destroys a frame twice), so
// the choice of lock is made by a plain if.
awaitable<AsyncRwLock::Guard> take(AsyncRwLock& lock, bool exclusive) {
  if (exclusive) co_return co_await lock.lock();
  co_return co_await lock.lock_shared();
}

// A request in a scenario: "R1" asks for a shared hold, "W1" an exclusive one.
awaitable<void> hold_and_log(AsyncRwLock& lock, std::string name, std::vector<std::string>& log) {
  // The guard belongs to this frame, so the hold ends after "-name" is logged. A task aborted
  // while it waits here unwinds before it logs anything.
  AsyncRwLock::Guard g = co_await take(lock, name[0] == 'W');
  log.push_back("+" + name);
  co_await settle(3);
  log.push_back("-" + name);
}

struct Scenario {
  const char* name;                        // the test's name
  const char* what;
  char holder;                             // 'R' or 'W': who holds the lock at the start
  std::vector<std::string> requests;       // in arrival order
  std::vector<std::string> acquired;       // expected order of acquisition
  // In order of entry; left empty, the check is skipped.
  std::vector<std::string> together;       // requests expected to hold at the same time
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.what; }

class RwLockOrder : public ::testing::TestWithParam<Scenario> {};

TEST_P(RwLockOrder, FollowsArrivalOrder) {
  const Scenario& s = GetParam();
  auto rt = make_runtime();
  AsyncRwLock lock;
  std::vector<std::string> log;
  rt->block_on([](const Scenario& s, AsyncRwLock& lock, std::vector<std::string>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    std::optional<AsyncRwLock::Guard> held(co_await take(lock, s.holder == 'W'));
    std::vector<TaskHandle<void>> tasks;
    for (const std::string& name : s.requests) {
      tasks.push_back(spawn(here, hold_and_log(lock, name, log)));
      // Each task has its own strand and spawn() never starts the body itself, so the request is
      // given time to queue before the next one is spawned. Otherwise arrival order would not be
      // fixed.
      co_await settle();
    }
    log.push_back("-H");
    held.reset();
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  }(s, lock, log));

  std::vector<std::string> acquired;
  for (const std::string& e : log) {
    if (e[0] == '+') acquired.push_back(e.substr(1));
  }
  EXPECT_EQ(acquired, s.acquired) << s.what;

  // Holders at each point: never a writer with anyone else.
  std::vector<std::string> holding;
  // Replays the log to find the largest set of simultaneous holders. For "+R1 +R2 -R1 -R2 +W1
  // -W1", `holding` grows to {R1, R2}, which becomes `widest`; W1 alone is smaller and leaves it
  // unchanged.
  size_t most_together = 0;
  std::vector<std::string> widest;
  for (const std::string& e : log) {
    // The first holder never logged a "+", so its release has nothing to remove.
    if (e == "-H") continue;
    std::string name = e.substr(1);
    if (e[0] == '+') {
      holding.push_back(name);
    } else {
      std::erase(holding, name);
    }
    bool writer = std::any_of(holding.begin(), holding.end(), [](const std::string& n) { return n[0] == 'W'; });
    EXPECT_FALSE(writer && holding.size() > 1) << s.what;
    if (holding.size() > most_together) {
      most_together = holding.size();
      widest = holding;
    }
  }
  if (!s.together.empty()) {
    EXPECT_EQ(widest, s.together) << s.what;
  }
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits; the
// readable sentence goes in `what`.
INSTANTIATE_TEST_SUITE_P(
    Fairness, RwLockOrder,
    ::testing::Values(
        Scenario{"ReaderJoinsReaders", "a reader joins readers while no writer waits", 'R', {"R1"}, {"R1"}, {}},
        Scenario{"WriterHoldsBackLaterReader", "a waiting writer holds back a later reader", 'R', {"W1", "R1"},
                 {"W1", "R1"}, {}},
        Scenario{"QueuedReadersEnterTogether", "readers queued together get in together, before a later writer",
                 'W', {"R1", "R2", "W1", "R3"}, {"R1", "R2", "W1", "R3"}, {"R1", "R2"}},
        Scenario{"WritersQueueInOrder", "writers queue in order", 'W', {"W1", "W2", "R1"}, {"W1", "W2", "R1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncRwLock, ReaderJoinsWithoutWaitingForTheHolder) {
  auto rt = make_runtime();
  AsyncRwLock lock;
  rt->block_on([](AsyncRwLock& lock) -> awaitable<void> {
    AsyncRwLock::Guard held = co_await lock.lock_shared();
    auto second = co_await with_timeout(1s, lock.lock_shared());
    CO_ASSERT(second.has_value());
    EXPECT_FALSE(second->exclusive());
    EXPECT_FALSE(co_await with_timeout(5ms, lock.lock()));
  }(lock));
}

// A writer that gives up stops holding back the readers behind it.
TEST(AsyncRwLock, CancelledWriterLetsQueuedReadersIn) {
  auto rt = make_runtime();
  AsyncRwLock lock;
  std::vector<std::string> log;
  rt->block_on([](AsyncRwLock& lock, std::vector<std::string>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    AsyncRwLock::Guard held = co_await lock.lock_shared();
    auto writer = spawn(here, hold_and_log(lock, "W1", log));
    co_await settle();
    auto reader = spawn(here, hold_and_log(lock, "R1", log));
    co_await settle();
    EXPECT_TRUE(log.empty());
    writer.abort();
    EXPECT_FALSE(co_await writer.join());
    // The time limit turns a reader still stuck behind the cancelled writer into a failure; `held`
    // is not released before the end, so an unbounded join would hang.
    auto end = co_await with_timeout(1s, reader.join());  // while `held` still holds
    CO_ASSERT(end.has_value());
    EXPECT_TRUE(*end);
  }(lock, log));
  EXPECT_EQ(log, (std::vector<std::string>{"+R1", "-R1"}));
}

TEST(AsyncRwLock, CancelledReaderLetsTheWriterBehindIn) {
  auto rt = make_runtime();
  AsyncRwLock lock;
  std::vector<std::string> log;
  rt->block_on([](AsyncRwLock& lock, std::vector<std::string>& log) -> awaitable<void> {
    auto here = co_await boost::asio::this_coro::executor;
    std::optional<AsyncRwLock::Guard> held(co_await lock.lock());
    auto reader = spawn(here, hold_and_log(lock, "R1", log));
    co_await settle();
    auto writer = spawn(here, hold_and_log(lock, "W1", log));
    co_await settle();
    reader.abort();
    EXPECT_FALSE(co_await reader.join());
    // A share left behind by the aborted reader would keep W1 out, and the join below would never
    // return.
    held.reset();
    EXPECT_TRUE(co_await writer.join());
    // Nothing is left held: a writer gets in at once.
    EXPECT_TRUE(co_await with_timeout(0ms, lock.lock()));
  }(lock, log));
  EXPECT_EQ(log, (std::vector<std::string>{"+W1", "-W1"}));
}

// Readers and writers on every worker, some giving up after a short wait;
// holders check that nobody else holds against them.
awaitable<void> mixed_use(AsyncRwLock& lock, int seed, std::atomic<int>& readers, std::atomic<int>& writers,
                          std::atomic<bool>& broken) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 300; ++i) {
    // One step in four writes and one in seven is timed; `seed` shifts the pattern between tasks.
    // With seed 0, step 4 is a plain write, step 7 a timed read and step 28 a timed write.
    bool write = (i + seed) % 4 == 0;
    if ((i + seed) % 7 == 0) {  // a request that may time out
      auto g = co_await with_timeout(50us, take(lock, write));
      continue;
    }
    AsyncRwLock::Guard g = co_await take(lock, write);
    if (write) {
      // Both sides count themselves in before they look at the other counter. These operations are
      // sequentially consistent, so if the counted spans of a reader and a writer overlapped, at
      // least one would see the other.
      if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
    } else {
      if (readers.fetch_add(1), writers.load() != 0) broken = true;
    }
    // Suspends inside the hold so other tasks can collide with it. The counter then drops before
    // the guard is destroyed, or the next holder could see a stale count.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    (write ? writers : readers).fetch_sub(1);
  }
}

TEST(AsyncRwLock, ExcludesWritersAcrossWorkers) {
  auto rt = make_runtime(6);
  AsyncRwLock lock;
  std::atomic<int> readers = 0, writers = 0;
  std::atomic<bool> broken = false;
  rt->block_on([](Runtime& rt, AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                  std::atomic<bool>& broken) -> awaitable<void> {
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) tasks.push_back(spawn(rt.executor(), mixed_use(lock, t, readers, writers, broken)));
    for (auto& t : tasks) {
      auto end = co_await with_timeout(10s, t.join());
      CO_ASSERT(end.has_value());  // else the lock deadlocked
      EXPECT_TRUE(*end);
    }
    // All tasks are done, so this succeeds only if no finished or timed-out request left a hold
    // behind.
    EXPECT_TRUE(co_await with_timeout(0ms, lock.lock()));
  }(*rt, lock, readers, writers, broken));
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tolvo::runtime
