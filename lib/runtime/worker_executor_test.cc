#include "lib/runtime/worker_executor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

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

using testing::within;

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

// How often each "rt-worker" thread of this process has gone to sleep, by
// thread id.
std::map<pid_t, long> worker_sleeps() {
  std::map<pid_t, long> sleeps;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "rt-worker") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        sleeps[std::stoi(task.path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return sleeps;
}

// Jobs a step submits together, each short, run on its worker one after the
// other: the other workers sleep on. (asio's queue woke a second worker each
// time two jobs waited, which mostly found them taken.)
TEST(WorkerExecutor, ShortJobsSubmittedTogetherWakeNoOtherWorker) {
  auto rt = testing::make_runtime(4);
  constexpr int kRounds = 200;
  std::atomic<pid_t> loop_thread = 0;
  const std::map<pid_t, long> before = worker_sleeps();
  auto task = spawn(rt->executor(), [](Runtime& rt, std::atomic<pid_t>& loop_thread) -> awaitable<void> {
    loop_thread = ::gettid();
    Notify done;
    for (int i = 0; i < kRounds; ++i) {
      boost::asio::post(rt.executor(), [] {});
      boost::asio::post(rt.executor(), [&done] { done.notify_one(); });
      co_await done.wait();
    }
  }(*rt, loop_thread));
  ASSERT_TRUE(rt->block_on(task.join()));
  long others = 0;
  for (const auto& [tid, sleeps] : worker_sleeps()) {
    if (tid == loop_thread) continue;
    const auto was = before.find(tid);
    others += sleeps - (was == before.end() ? 0 : was->second);
  }
  EXPECT_LT(others, kRounds / 10);
}

}  // namespace
}  // namespace tolvo::runtime
