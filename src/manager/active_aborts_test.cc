#include "src/manager/active_aborts.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/test_support.h"
#include "src/telemetry/capture.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
using runtime::testing::make_runtime;

class Aborts : public ::testing::Test {
 protected:

  // A long-running task that ends with 7 when released, and its handles.
  struct Run {
    std::shared_ptr<runtime::Notify> release = std::make_shared<runtime::Notify>();
    std::optional<runtime::TaskHandle<int>> task;
  };
  Run start(asio::any_io_executor ex) {
    Run r;
    r.task.emplace(runtime::spawn(ex, [](std::shared_ptr<runtime::Notify> release) -> asio::awaitable<int> {
      co_await release->wait();
      co_await runtime::testing::settle(1);  // an abort that raced the release ends the task here
      co_return 7;
    }(r.release)));
    return r;
  }
  // Waits for the task's end; true when it was aborted.
  asio::awaitable<bool> ended(Run& r) {
    Result<int> end = co_await r.task->join();
    co_return !end && end.error().find<runtime::TaskAborted>() != nullptr;
  }
  // Releases the task and waits for its end; true when it ran to its value,
  // that is nothing aborted it before: an abort requested earlier reaches
  // the task's strand ahead of the release.
  asio::awaitable<bool> released(Run& r) {
    r.release->notify_one();
    Result<int> end = co_await r.task->join();
    co_return end && *end == 7;
  }
  size_t count(std::string_view text) { return lines_.grep(text).size(); }

  telemetry::LogCapture lines_;
};

TEST_F(Aborts, StopWithNothingRunningWarnsAndHolds) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    EXPECT_FALSE(co_await a.abort("s1"));
    EXPECT_TRUE(co_await a.is_stop_held("s1"));
    EXPECT_EQ(count("abort requested but no active run handle registered"), 1u);
    co_await a.clear_stop_hold("s1");
    EXPECT_FALSE(co_await a.is_stop_held("s1"));
  }());
}

// A drain task that ends after a newer one took over the session touches
// none of the newer task's entries.
TEST_F(Aborts, AnEndingDrainReleasesOnlyWhatItOwns) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    int old_drain = 0, new_drain = 0;
    co_await a.attach_drain("s1", &old_drain);
    co_await a.attach_drain("s1", &new_drain);  // a ping after the old one's idle end
    co_await a.begin_start("s1");
    Run run = start(rt->executor());
    co_await a.register_run("s1", run.task->abort_handle());
    co_await a.release_drain("s1", &old_drain);
    EXPECT_EQ(count("cleared active run abort handle"), 0u);
    EXPECT_TRUE(co_await a.abort("s1"));  // the newer run is still reachable
    EXPECT_TRUE(co_await ended(run));
    EXPECT_TRUE(co_await a.is_stop_held("s1"));
    co_await a.release_drain("s1", &new_drain);
    EXPECT_FALSE(co_await a.is_stop_held("s1"));
  }());
}

TEST_F(Aborts, StopHoldsOfSessionsWithoutADrainDoNotPileUp) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    int drain = 0;
    co_await a.attach_drain("warm", &drain);
    EXPECT_FALSE(co_await a.abort("warm"));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(co_await a.abort("cold-" + std::to_string(i)));
    EXPECT_TRUE(co_await a.is_stop_held("warm"));
    EXPECT_TRUE(co_await a.is_stop_held("cold-99"));  // the latest stop holds as before
    EXPECT_FALSE(co_await a.is_stop_held("cold-0"));
  }());
}

TEST_F(Aborts, StopDuringStartCancelsTheLaterRegistration) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    co_await a.begin_start("s1");
    EXPECT_FALSE(co_await a.is_start_cancelled("s1"));
    EXPECT_TRUE(co_await a.abort("s1"));
    EXPECT_EQ(count("stop requested while run is starting; cancelling before spawn"), 1u);
    EXPECT_EQ(count("abort requested but no active run handle registered"), 0u);
    co_await a.begin_start("s1");  // keeps the mark
    EXPECT_TRUE(co_await a.is_start_cancelled("s1"));
    Run r = start(rt->executor());
    co_await a.register_run("s1", r.task->abort_handle());
    EXPECT_EQ(count("run registered after stop during start-up; aborting immediately"), 1u);
    EXPECT_TRUE(co_await ended(r));
    EXPECT_FALSE(co_await a.is_start_cancelled("s1"));  // the mark went with the registration
  }());
}

TEST_F(Aborts, StopAbortsParentThenChildren) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    Run parent = start(rt->executor()), c1 = start(rt->executor()), c2 = start(rt->executor());
    co_await a.register_run("p", parent.task->abort_handle());
    co_await a.register_child("p", "c1", c1.task->abort_handle());
    co_await a.register_child("p", "c2", c2.task->abort_handle());
    EXPECT_TRUE(co_await a.abort("p"));
    const auto aborting = lines_.grep("aborting active agent run");
    CO_ASSERT(aborting.size() == 3u);
    EXPECT_THAT(aborting[0], ::testing::HasSubstr("session_id=p"));
    EXPECT_TRUE(co_await ended(parent));
    EXPECT_TRUE(co_await ended(c1));
    EXPECT_TRUE(co_await ended(c2));
    // Nothing is left for them: a second stop finds nothing.
    EXPECT_FALSE(co_await a.abort("p"));
  }());
}

TEST_F(Aborts, ChildrenOfAClearedParentAndChildStops) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    Run parent = start(rt->executor()), c1 = start(rt->executor()), c2 = start(rt->executor());
    co_await a.register_run("p", parent.task->abort_handle());
    co_await a.register_child("p", "c1", c1.task->abort_handle());
    co_await a.register_child("p", "c2", c2.task->abort_handle());

    // A stop of one child: only that child.
    EXPECT_TRUE(co_await a.abort("c2"));
    EXPECT_TRUE(co_await ended(c2));
    EXPECT_FALSE(parent.task->is_finished());
    EXPECT_TRUE(co_await a.is_stop_held("c2"));

    // The parent's own run cleared (not aborted): the stop warns for it, then aborts c1.
    co_await a.clear("p");
    EXPECT_FALSE(parent.task->is_finished());
    EXPECT_TRUE(co_await a.abort("p"));
    EXPECT_EQ(count("abort requested but no active run handle registered session_id=p"), 1u);
    EXPECT_TRUE(co_await ended(c1));
    EXPECT_TRUE(co_await released(parent));  // neither stop aborted the parent
  }());
}

TEST_F(Aborts, ReplacedAndOrphanHandles) {
  auto rt = make_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    ActiveRunAborts a;
    Run first = start(rt->executor()), second = start(rt->executor()), orphan = start(rt->executor());
    co_await a.register_run("s", first.task->abort_handle());
    co_await a.register_run("s", second.task->abort_handle());
    EXPECT_FALSE(first.task->is_finished());  // replaced, not aborted (proved by its release below)
    co_await a.register_child("nobody", "c", orphan.task->abort_handle());
    EXPECT_EQ(count("subagent registered after parent ended; aborting immediately"), 1u);
    EXPECT_TRUE(co_await ended(orphan));
    EXPECT_TRUE(co_await a.abort("s"));
    EXPECT_TRUE(co_await ended(second));
    EXPECT_FALSE(first.task->is_finished());
    EXPECT_TRUE(co_await released(first));  // neither the replacement nor the stop aborted it
    const size_t cleared = count("cleared active run abort handle");
    co_await a.clear("none");
    EXPECT_EQ(count("cleared active run abort handle"), cleared);
  }());
}

}  // namespace
}  // namespace tolvo::manager
