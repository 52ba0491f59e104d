#include "lib/runtime/worker_executor.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/notify.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/task.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Whether `done` holds within `bound`, checked as often as the thread can.
template <class Pred>
bool within(std::chrono::steady_clock::duration bound, Pred done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What a worker submits runs on that worker once its step ends, whether it is
// posted (asio's fork hint) or spawned: it wakes no idle worker meanwhile.
// The step runs for a while after the submission; an idle worker woken for
// the job would run it during the step.
TEST(WorkerExecutor, WhatAWorkerSubmitsRunsOnItAfterItsStep) {
  auto rt = testing::make_runtime(4);
  struct Seen {
    std::atomic<bool> step_done = false, ran = false, ran_after_step = false;
    std::atomic<std::thread::id> step_thread, job_thread;
    Notify done;
  };
  for (const bool spawned : {false, true}) {
    SCOPED_TRACE(spawned ? "spawned" : "posted");
    Seen seen;
    auto task = spawn(rt->executor(), [](Runtime& rt, Seen& seen, bool spawned) -> awaitable<void> {
      auto job = [&seen] {
        seen.job_thread = std::this_thread::get_id();
        seen.ran_after_step = seen.step_done.load();
        seen.ran = true;
        seen.done.notify_one();
      };
      seen.step_thread = std::this_thread::get_id();
      if (spawned) {
        spawn(rt.executor(), [](auto job) -> awaitable<void> {
          job();
          co_return;
        }(job));
      } else {
        boost::asio::post(rt.executor(), job);
      }
      const auto until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < until && !seen.ran) {
      }
      seen.step_done = true;
      co_await seen.done.wait();
    }(*rt, seen, spawned));
    ASSERT_TRUE(rt->block_on(task.join()));
    EXPECT_TRUE(seen.ran_after_step);
    EXPECT_EQ(seen.job_thread.load(), seen.step_thread.load());
  }
}

// Parallelism stays: jobs a step submits together run on two workers at once
// (each waits until the other has started).
TEST(WorkerExecutor, JobsSubmittedTogetherRunInParallel) {
  auto rt = testing::make_runtime(4);
  std::atomic<int> started = 0;
  std::atomic<bool> both_seen[2] = {false, false};
  auto task = spawn(rt->executor(), [](Runtime& rt, std::atomic<int>& started,
                                       std::atomic<bool>* both_seen) -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      boost::asio::post(rt.executor(), [&started, both_seen, i] {
        ++started;
        both_seen[i] = within(10s, [&] { return started.load() == 2; });
      });
    }
    co_return;
  }(*rt, started, both_seen));
  ASSERT_TRUE(rt->block_on(task.join()));
  EXPECT_TRUE(within(20s, [&] { return both_seen[0] && both_seen[1]; }));
}

}  // namespace
}  // namespace tolvo::runtime
