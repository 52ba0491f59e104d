#include "lib/runtime/foreign_step.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"

namespace tolvo::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::within;

asio::execution_context& context_of(const asio::any_io_executor& ex) { return asio::query(ex, asio::execution::context); }

// Only the workers' io_context takes foreign steps: the main task's code
// stays on its thread, and a plain io_context has no workers' steps.
TEST(ForeignStep, OnlyTheWorkersContextTakesThem) {
  auto rt = testing::make_runtime(2);
  asio::io_context plain;
  EXPECT_FALSE(enter_foreign_step(context_of(rt->main_executor())));
  EXPECT_FALSE(enter_foreign_step(plain));
  ASSERT_TRUE(enter_foreign_step(context_of(rt->executor())));
  run_foreign_step(context_of(rt->executor()), [] {}, nullptr);
}

// What a foreign step submits to the workers runs on the step's thread once
// the step is over, before run_foreign_step returns; no worker runs it.
TEST(ForeignStep, WhatItSubmitsRunsOnItsThreadAfterIt) {
  auto rt = testing::make_runtime(2);
  asio::any_io_executor workers = rt->executor();
  std::atomic<bool> step_over = false;
  std::thread::id job_thread;
  bool ran_after_step = false;
  ASSERT_TRUE(enter_foreign_step(context_of(workers)));
  run_foreign_step(
      context_of(workers),
      [&] {
        asio::post(workers, [&] {
          job_thread = std::this_thread::get_id();
          ran_after_step = step_over.load();
        });
        step_over = true;
      },
      nullptr);
  EXPECT_EQ(job_thread, std::this_thread::get_id());
  EXPECT_TRUE(ran_after_step);
}

std::atomic<int> long_steps{0};
void count_long_step() { ++long_steps; }

// A step that runs long tells its thread's owner, from another thread, while
// it still runs; the job it held goes to a worker meanwhile.
TEST(ForeignStep, LongStepIsReportedAndItsHeldJobsGoToAWorker) {
  auto rt = testing::make_runtime(2);
  asio::any_io_executor workers = rt->executor();
  long_steps = 0;
  std::atomic<bool> held_ran = false;
  std::atomic<std::thread::id> held_thread;
  bool reported = false, handed_on = false;
  ASSERT_TRUE(enter_foreign_step(context_of(workers)));
  run_foreign_step(
      context_of(workers),
      [&] {
        asio::post(workers, [&] {
          held_thread = std::this_thread::get_id();
          held_ran = true;
        });
        reported = within(10s, [] { return long_steps.load() > 0; });
        handed_on = within(10s, [&] { return held_ran.load(); });
      },
      &count_long_step);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(handed_on);
  EXPECT_NE(held_thread.load(), std::this_thread::get_id());
}

// Shutdown refuses new foreign steps once the workers stopped and returns
// only after the running one ended: none outlives the io_context.
TEST(ForeignStep, ShutdownWaitsForTheRunningStepAndRefusesNewOnes) {
  auto rt = testing::make_runtime(2);
  asio::execution_context& workers = context_of(rt->executor());
  std::atomic<bool> in_step = false, refused = false, shut = false;
  bool shut_during_step = true, saw_refusal = false;
  std::thread stepper([&] {
    ASSERT_TRUE(enter_foreign_step(workers));
    run_foreign_step(
        workers,
        [&] {
          in_step = true;
          saw_refusal = within(10s, [&] { return refused.load(); });
          shut_during_step = shut.load();
        },
        nullptr);
  });
  ASSERT_TRUE(within(10s, [&] { return in_step.load(); }));
  std::thread prober([&] {
    (void)within(10s, [&] {
      if (!enter_foreign_step(workers)) return true;
      run_foreign_step(workers, [] {}, nullptr);
      return false;
    });
    refused = true;
  });
  rt->shutdown();
  shut = true;
  stepper.join();
  prober.join();
  EXPECT_TRUE(saw_refusal);
  EXPECT_FALSE(shut_during_step);
}

}  // namespace
}  // namespace tolvo::runtime
