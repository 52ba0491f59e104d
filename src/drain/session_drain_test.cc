/*
 * Runs WarmSessionRegistry on a test runtime with a scripted drain loop in place of the real one.
 * A test body is a coroutine that pings or aborts, steers the loop through `finish`, and polls
 * with `until` for a counter, a log line or an expired wake before it checks the outcome. Polling
 * is needed because drain tasks and their cleanup run apart from the body. Tests about endings
 * tell the loop's own removal of its entry from the guard's removal by the cleanup log line.
 */
#include "src/drain/session_drain.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "lib/runtime/timeout.h"
#include "src/agent/checkpoint.h"
#include "src/telemetry/capture.h"

namespace tolvo::drain {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::testing::make_runtime;
using runtime::testing::sleep_for;

// A drain loop under test control: counts starts and wakes, and ends when
// told to, idle (removing its own entry) or failing.
struct FakeDrain {
  std::atomic<int> started{0};
  std::atomic<int> wakes{0};
  std::atomic<int> finish{0};  // 1: end idle, 2: fail, 3: throw
  std::mutex mu;
  // Weak, so that recording a wake does not keep it alive. It expires once the map entry, the
  // task's session and the cleanup coroutine have dropped their shares. Indexed by start order.
  std::vector<std::weak_ptr<runtime::Notify>> seen;  // each task's wake; guarded by mu

  // True once every task has ended and its cleanup has let go of its wake.
  bool all_gone() {
    std::lock_guard lock(mu);
    for (auto& w : seen) {
      if (!w.expired()) return false;
    }
    return true;
  }
  bool gone(size_t task) {
    std::lock_guard lock(mu);
    // False for a task that has not started yet, so `until` waits for it instead of passing early.
    return task < seen.size() && seen[task].expired();
  }

  DrainFn fn() {
    // The coroutine reaches `this` through its closure, which must outlive it: drain_task holds
    // its own copy of the DrainFn for that.
    return [this](std::string id, WarmSession session, std::shared_ptr<WarmSessions> sessions) -> asio::awaitable<Status> {
      {
        std::lock_guard lock(mu);
        seen.push_back(session.wake);
      }
      ++started;
      for (;;) {
        // The timeout lets the loop notice a changed `finish` within about 20 ms even when no ping
        // wakes it.
        auto timed = co_await runtime::with_timeout(std::chrono::milliseconds(20), session.wake->wait());
        if (timed) ++wakes;
        // Failing and throwing leave the map entry in place, so its removal falls to
        // SessionCleanupGuard.
        if (finish == 2) co_return fail("drain broke");
        if (finish == 3) throw std::runtime_error("drain threw");
        if (finish == 1) {
          auto guard = co_await sessions->lock.lock();
          // Compares the wake as well as the id, since a newer task may own the entry. After this
          // erase the guard finds nothing of its own and logs no removal.
          if (auto it = sessions->map.find(id); it != sessions->map.end() && it->second.wake == session.wake) {
            sessions->map.erase(it);
          }
          co_return Status{};
        }
      }
    };
  }
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("session_drain_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    rt_ = make_runtime();
    aborts_ = std::make_shared<manager::ActiveRunAborts>();
    registry_ = std::make_unique<WarmSessionRegistry>(rt_->executor(), aborts_, root_, drain_.fn());
  }
  void TearDown() override {
    // Tasks must be told to end before the wait below, and the runtime must still be running while
    // they do.
    drain_.finish = 1;
    registry_.reset();  // drops the map's shares of the wakes
    rt_->block_on(until([&] { return drain_.all_gone(); }));
    rt_->shutdown();
    fs::remove_all(root_);
  }
  // `body` is a by-value parameter, so the lambda's captures stay valid until block_on returns.
  template <class F>
  void run(F body) { rt_->block_on(body()); }
  asio::awaitable<void> until(const std::function<bool()>& cond) {
    // Gives up after 1000 sleeps of 5 ms, about 5 seconds, so a condition that stays false fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000 && !cond(); ++i) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cond());
  }

  telemetry::LogCapture lines_;
  fs::path root_;
  // Declared before rt_ and so destroyed after it: the tasks hold a raw pointer to this object.
  FakeDrain drain_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<manager::ActiveRunAborts> aborts_;
  std::unique_ptr<WarmSessionRegistry> registry_;
};

TEST_F(Registry, OnePingOneTaskThenWakes) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await registry_->ping("s1"));
    EXPECT_EQ(lines_.grep("registered session as warm, spawning background drain task").size(), 1u);
    EXPECT_THAT(lines_.grep("warm_sessions_count=1"), ::testing::SizeIs(1));
    EXPECT_FALSE(co_await registry_->ping("s1"));
    // The second ping returns once it has signalled; the task counts the wake later, on its own.
    co_await until([&] { return drain_.wakes >= 1; });
    EXPECT_EQ(drain_.started, 1);
    EXPECT_GE(drain_.wakes, 1);
  });
}

TEST_F(Registry, ConcurrentFirstPingsStartOneTask) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::TaskHandle<bool>> pings;
    // Several pings may miss the entry under the shared lock. The second lookup under the
    // exclusive lock lets one insert, and the others wake its task and return false.
    for (int i = 0; i < 8; ++i) pings.push_back(runtime::spawn(rt_->executor(), registry_->ping("s1")));
    int started = 0;
    for (auto& p : pings) {
      auto r = co_await p.join();
      if (r && *r) ++started;
    }
    (void)ex;
    EXPECT_EQ(started, 1);
    co_await until([&] { return drain_.started >= 1; });
    EXPECT_EQ(drain_.started, 1);
    EXPECT_EQ(co_await registry_->warm_count(), 1u);
  });
}

// A loop that fails or throws (anything but an abort) is reported failed.
TEST_F(Registry, FailedDrainIsRemovedAndNextPingStartsAnew) {
  run([&]() -> asio::awaitable<void> {
    // A returned error is logged as it is, while an exception gets the "agent run failed" context
    // in front.
    const std::pair<int, const char*> endings[] = {{2, "drain broke"}, {3, "agent run failed: drain threw"}};
    size_t ended = 0;
    for (const auto& [finish, error] : endings) {
      EXPECT_TRUE(co_await registry_->ping("s1"));
      // Waits for this round's task, 1 and then 2 starts, before choosing its ending.
      co_await until([&] { return drain_.started == int(ended) + 1; });
      drain_.finish = finish;
      ++ended;
      // The guard's cleanup starts after drain_task has logged the failure, so once this line
      // appears the failure line is there too.
      co_await until([&] { return lines_.grep("removed session from warm registry (cleanup)").size() == ended; });
      const auto failed = lines_.grep("warm drain task failed");
      CO_ASSERT(failed.size() == ended);
      EXPECT_THAT(failed.back(), ::testing::HasSubstr(error));
      EXPECT_EQ(co_await registry_->warm_count(), 0u);
      // Otherwise the next round's task would end in the old way before its own ending is set.
      drain_.finish = 0;
    }
  });
}

TEST_F(Registry, IdleEndLeavesANewerEntryAlone) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await registry_->ping("s1"));
    co_await until([&] { return drain_.started == 1; });
    drain_.finish = 1;
    // The loop erased its entry before this line was logged, so the next ping registers anew
    // whether or not the old guard's cleanup has run.
    co_await until([&] { return !lines_.grep("warm drain task completed").empty(); });
    drain_.finish = 0;
    EXPECT_TRUE(co_await registry_->ping("s1"));  // a new task and entry
    co_await until([&] { return drain_.gone(0); });  // the old guard's cleanup has run
    EXPECT_EQ(co_await registry_->warm_count(), 1u);
    // The old cleanup saw either no entry or one with another wake, and logs only when it erases.
    EXPECT_TRUE(lines_.grep("removed session from warm registry (cleanup)").empty());
  });
}

TEST_F(Registry, StopHoldsAndClearsCheckpointOnlyForPlainIds) {
  run([&]() -> asio::awaitable<void> {
    for (const char* id : {"abc-123", "a_b", "a.b"}) {
      agent::checkpoint::PauseCheckpoint cp{id, "am", "um", "tc", "ask", "", 0, false};
      CO_ASSERT(agent::checkpoint::write_checkpoint_at(root_, cp).has_value());
    }
    EXPECT_TRUE(co_await registry_->ping("abc-123"));
    EXPECT_FALSE(co_await registry_->abort("abc-123"));  // warm but idle: nothing to stop
    EXPECT_TRUE(co_await aborts_->is_stop_held("abc-123"));
    EXPECT_FALSE(co_await registry_->abort("a_b"));
    EXPECT_FALSE(co_await registry_->abort("a.b"));
    const fs::path dir = root_ / ".tolvo/agent-state";
    // Only "abc-123" passes is_checkpoint_clearable_id; the "_" and the "." keep the other two
    // files on disk.
    EXPECT_FALSE(fs::exists(dir / "abc-123.json"));
    EXPECT_TRUE(fs::exists(dir / "a_b.json"));
    EXPECT_TRUE(fs::exists(dir / "a.b.json"));
    // The next ping releases the hold before anything else.
    EXPECT_FALSE(co_await registry_->ping("abc-123"));
    EXPECT_FALSE(co_await aborts_->is_stop_held("abc-123"));
    // This id was not warm, so the ping registers it and returns true, whereas "abc-123" kept its
    // entry through the abort and was just woken.
    EXPECT_TRUE(co_await registry_->ping("a_b"));
    EXPECT_FALSE(co_await aborts_->is_stop_held("a_b"));
  });
}

TEST(CheckpointClearableId, Table) {
  EXPECT_TRUE(is_checkpoint_clearable_id("Ab-09"));
  // The last entry is two bytes outside ASCII, each failing every range test.
  for (const char* bad : {"", "a_b", "a.b", "a/b", " a", "\xC3\xA9"}) EXPECT_FALSE(is_checkpoint_clearable_id(bad)) << bad;
}

}  // namespace
}  // namespace tolvo::drain
