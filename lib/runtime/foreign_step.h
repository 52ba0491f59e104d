// Steps of the workers' io_context run by a thread that is not a worker: a
// thread that completes what a task waits for (gRPC's completion thread)
// runs the task's resumption itself instead of waking a worker for it, which
// on a virtual machine costs more than the step.
//
// Such a step is a step as workers run it (worker_steps.h): what it submits
// to the workers stays on the thread and runs after it; jobs that wait behind
// it for kShareAfter go to the workers. The step itself cannot move, so
// `on_long` tells its thread's owner (from another thread) that the step has
// run for kShareAfter: whatever else that thread serves must find another
// thread meanwhile.
//
// Only an io_context that allows them takes foreign steps (Runtime's
// workers); the main task's context never does, so its code stays on its
// thread. Shutdown closes them after the workers stopped and waits for those
// running: none outlives its io_context.
//
// Thread safety: every function from any thread. enter_foreign_step's caller
// must know `context` alive (holding something that its shutdown waits for).
#ifndef TOLVO_LIB_RUNTIME_FOREIGN_STEP_H_
#define TOLVO_LIB_RUNTIME_FOREIGN_STEP_H_

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/runtime/worker_steps.h"

namespace tolvo::runtime {

// Lets other threads run steps of `workers`.
void allow_foreign_steps(boost::asio::io_context& workers);

// Refuses foreign steps of `context` from now on and waits until those that
// entered have ended.
void close_foreign_steps(boost::asio::io_context& context);

// Counts one foreign step of `context` about to run on the calling thread;
// false (nothing counted) unless `context` allows them and is not closed.
bool enter_foreign_step(boost::asio::execution_context& context);

// Runs `job` as a step of `context` on the calling thread, then the jobs it
// held, and ends the count of enter_foreign_step (which must have returned
// true). `on_long`, unless null, is called on another thread once the step
// and its held jobs have run for kShareAfter (on this one at the start when
// the thread has no timer to watch the step); it must not block. Not from
// inside a step.
void run_foreign_step(boost::asio::execution_context& context, detail::StepJob job, void (*on_long)());

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_FOREIGN_STEP_H_
