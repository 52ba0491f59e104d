// Steps of the workers' io_context: what a worker's running job submits stays
// on that worker. Internal to WorkerExecutor (worker_executor.h), its only
// caller.
//
// A step is a job of the workers' io_context that came through
// WorkerExecutor. What it submits to the same io_context is held in a list of
// the worker thread's own instead of asio's queue; when the job returns, the
// worker runs the held jobs one after the other, each as the next step, so a
// chain of hops between tasks stays on one warm thread and wakes nobody.
// (asio's queue took a worker's job behind whatever other threads had queued
// and woke a second worker whenever more than one job waited, mostly for
// nothing: each wake-up costs two context switches and a cold cache.)
//
// Parallelism stays: a held job that waits behind another held job that has
// run for kShareAfter is handed to the io_context, which wakes an idle worker
// for it. The wait is kept by a per-thread timerfd, armed only while held jobs
// wait behind a running one, and one process-wide thread ("rt-sharer") that
// sleeps in epoll until a timer fires; a step that ends in time disarms its
// timer and wakes no thread.
//
// A thread that is not a worker may run a step too (foreign_step.h); its
// timer is then armed for the whole step, which tells the thread's owner
// when the step has run long.
//
// Thread contract: a worker's list is its own, shared only with rt-sharer
// under a mutex; jobs handed on go through the io_context.
#ifndef TOLVO_LIB_RUNTIME_WORKER_STEPS_H_
#define TOLVO_LIB_RUNTIME_WORKER_STEPS_H_

#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace tolvo::runtime::detail {

// How long held jobs wait behind a running one before another worker may
// take them.
inline constexpr std::chrono::microseconds kShareAfter{1000};

using StepJob = std::move_only_function<void()>;

// Whether the calling thread is running a step of `context`.
bool in_step_of(const boost::asio::execution_context& context);

// Holds `job` until the calling thread's running job returns; in_step_of must
// hold. False, `job` left as it was, when there is no memory to hold it.
bool hold_for_step_end(StepJob& job);

// Makes the calling thread's step state (its list, its timer and the first
// heap memory of the thread), so that its first step does not; worker threads
// call it before they run.
void prepare_step_thread();

// Runs `job` as a step of `context`, then the jobs held meanwhile, in order.
// Inside a step of `context`, `job` is part of that step. A job that throws
// hands the held jobs to `context`; those without memory to post run before
// the exception leaves, theirs dropped.
void run_step(boost::asio::io_context& context, StepJob& job);

// run_step on a thread outside any step, with the thread's timer armed from
// the start: if the step and the jobs it held run for kShareAfter, rt-sharer
// calls `on_long` (unless null; outside every lock of the step) besides
// handing the held jobs on. A thread without a timer calls it at the start.
void run_watched_step(boost::asio::io_context& context, StepJob& job, void (*on_long)());

// A job posted to the workers' queue, run there as a step.
class Step {
 public:
  Step(boost::asio::io_context& context, StepJob job) : context_(&context), job_(std::move(job)) {}
  void operator()() { run_step(*context_, job_); }
  // The job back, from a Step that was not posted.
  StepJob take() && { return std::move(job_); }

 private:
  boost::asio::io_context* context_;
  StepJob job_;
};

}  // namespace tolvo::runtime::detail

#endif  // TOLVO_LIB_RUNTIME_WORKER_STEPS_H_
