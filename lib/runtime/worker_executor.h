// The executor of the runtime's worker pool (Runtime::executor()): what a
// worker submits runs on that worker after its current step.
//
// Why: a task's step mostly ends in a wake-up of another task (a notify, a
// strand hand-over, a spawn); waking an idle worker for each such hop while
// the submitting one goes to sleep cost two context switches and a cold
// cache. A submission from a worker's step is held by that worker and run
// when the step returns (worker_steps.h); jobs held behind a step that runs
// for over a millisecond go to an idle worker, so parallelism stays.
// Submissions from other threads (gRPC, curl, the blocking pool, the main
// task) and from asio's own handlers (timers, sockets) go to the io_context
// as continuations and wake an idle worker as before. The price is that a job
// submitted by a step waits for that step to return; steps are short stretches
// between suspensions (blocking work goes to run_blocking), so the wait is one
// step. A job there is no memory to hold goes to the io_context instead.
//
// The relationship hint of asio::post (fork) is not honoured: prefer() of a
// relationship leaves the executor as it is. Everything else (blocking,
// outstanding work, allocator, the context) is the io_context executor's.
//
// Thread safety: a value type, as the io_context executor it wraps.
#ifndef TOLVO_LIB_RUNTIME_WORKER_EXECUTOR_H_
#define TOLVO_LIB_RUNTIME_WORKER_EXECUTOR_H_

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "lib/runtime/worker_steps.h"

namespace tolvo::runtime {

template <class Inner>
class BasicWorkerExecutor {
 public:
  explicit BasicWorkerExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    boost::asio::io_context& context = boost::asio::query(inner_, boost::asio::execution::context);
    const bool never =
        boost::asio::query(inner_, boost::asio::execution::blocking) == boost::asio::execution::blocking.never;
    if (never && detail::in_step_of(context)) {
      // A job there is no memory to hold goes to the io_context instead,
      // which may have spare blocks for it: a strand hands its invoker here
      // once it has queued the job and marked itself running, so a lost
      // invoker would stop the strand for good.
      std::optional<detail::StepJob> job;
      try {
        job.emplace(std::forward<F>(f));  // `f` is left as it was when this throws
      } catch (const std::bad_alloc&) {
        boost::asio::require(inner_, boost::asio::execution::relationship.continuation).execute(std::forward<F>(f));
        return;
      }
      if (!detail::hold_for_step_end(*job)) {
        boost::asio::require(inner_, boost::asio::execution::relationship.continuation)
            .execute(detail::Step(context, std::move(*job)));
      }
    } else if (!never && inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));  // runs at once, as asio's dispatch does
    } else {
      boost::asio::require(inner_, boost::asio::execution::relationship.continuation)
          .execute(detail::Step(context, detail::StepJob(std::forward<F>(f))));
    }
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::blocking);
  }
  boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::outstanding_work);
  }
  static constexpr boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.continuation;
  }
  template <class A>
  auto query(boost::asio::execution::allocator_t<A> p) const noexcept {
    return boost::asio::query(inner_, p);
  }

  // Blocking, work tracking and the allocator pass to the io_context
  // executor; there is no require() of a relationship.
  template <class Property>
    requires(std::is_same_v<Property, boost::asio::execution::blocking_t::never_t> ||
             std::is_same_v<Property, boost::asio::execution::blocking_t::possibly_t> ||
             std::is_same_v<Property, boost::asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, boost::asio::execution::outstanding_work_t::untracked_t>)
  auto require(const Property& p) const {
    return make(boost::asio::require(inner_, p));
  }
  template <class A>
  auto require(const boost::asio::execution::allocator_t<A>& p) const {
    return make(boost::asio::require(inner_, p));
  }

  friend bool operator==(const BasicWorkerExecutor& a, const BasicWorkerExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const BasicWorkerExecutor& a, const BasicWorkerExecutor& b) noexcept { return !(a == b); }

 private:
  template <class Other>
  static BasicWorkerExecutor<Other> make(Other inner) {
    return BasicWorkerExecutor<Other>(std::move(inner));
  }

  Inner inner_;
};

using WorkerExecutor = BasicWorkerExecutor<boost::asio::io_context::executor_type>;

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_WORKER_EXECUTOR_H_
