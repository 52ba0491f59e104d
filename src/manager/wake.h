// A one-shot wake-up that another thread delivers to one waiting coroutine,
// with a deadline. The bridge between callbacks on foreign threads (gRPC's
// completion threads, a token setter) and the task that awaits them.
//
// The waiting coroutine's completion is kept here; a fire posts one step to
// the waiter's executor that resumes it, so a wake costs one hop to the
// waiter and nothing else. Deadlines are kept by one process-wide thread
// that fires a wait whose deadline passed (as kTimedOut); a wake that comes
// first only takes the deadline off that thread's list. (A timer of the
// waiter's io_context per wait cost a second hop: a cancelled timer wait
// completes through the io_context's queue and wakes another worker.)
//
// A suspended wait is parked with its executor's execution context, whose
// shutdown destroys it (the coroutine frame the completion owns) like the
// context's own pending operations: an io_context that goes away frees it.
// Wake lives on the waiter's side and must be destroyed there (it holds the
// waiter's executor and completion). Foreign threads hold a WakeLink
// instead: the waiter detaches it before letting go of the Wake, so a late
// callback, even one after the io_context is gone, touches nothing of asio.
//
// fire() never blocks and never resumes the waiter on the firer's stack; a
// fire that comes before the wait is kept. Without memory to post the resume
// it throws nothing and leaves the waiter to its cancellation. One wait_until() per Wake, by the
// owning coroutine on the executor given to make(); it honours the
// coroutine's cancellation: a cancellation ends the wait with
// operation_aborted, thrown as boost::system::system_error, unless a fire
// came first.
//
// A thread that fires from a loop of its own (gRPC's completion thread) may
// resume the waiters itself (ResumeHere): the resume is then run as a step of
// the waiter's workers on that thread (lib/runtime/foreign_step.h), after the
// firer has let go of its locks, instead of waking a worker.
#ifndef TOLVO_SRC_MANAGER_WAKE_H_
#define TOLVO_SRC_MANAGER_WAKE_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/runtime/clock.h"

namespace tolvo::manager {

class WakeParking;
class ResumeHere;

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  // The code a wait returns when the deadline passed first.
  static constexpr int kTimedOut = -1;

  // Shared ownership is required: a pending fire keeps the object alive.
  // `executor` is the waiting coroutine's.
  static std::shared_ptr<Wake> make(boost::asio::any_io_executor executor);

  // Delivers `code` (not kTimedOut); only the first delivery counts.
  void fire(int code);

  // The first code delivered, or kTimedOut once steady_clock has reached
  // `deadline` (real time; time_point::max() is no deadline).
  boost::asio::awaitable<int> wait_until(std::chrono::steady_clock::time_point deadline);

  // The same with the deadline read on `clock` (a test's clock may be
  // manual).
  boost::asio::awaitable<int> wait_until(runtime::Clock& clock, runtime::Clock::time_point deadline);

 private:
  friend class WakeParking;
  friend class ResumeHere;

  explicit Wake(boost::asio::any_io_executor executor);
  // Posts resume() once (mu_ held). Throws nothing: without memory for the
  // post it leaves posted_ unset, for the waiter's cancellation to post.
  void post_resume_locked();
  // On executor_: completes the waiting coroutine.
  void resume();

  boost::asio::any_io_executor executor_;
  boost::asio::execution_context& context_;  // executor_'s
  WakeParking* parking_;  // where a suspended wait is parked
  std::mutex mu_;
  std::optional<int> fired_;  // guarded by mu_; the first code delivered
  bool aborted_ = false;      // guarded by mu_; the waiter's cancellation came
  bool posted_ = false;       // guarded by mu_; resume() is on its way
  // Guarded by mu_; the suspended waiter. In an optional: assigning to an
  // any_completion_handler recurses forever in this Boost version.
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
  boost::asio::cancellation_slot slot_;  // the waiter's; touched on executor_ only
};

// While it lives, the waits that the calling thread fires are resumed by
// run() on this thread, each as one foreign step of its waiter's workers;
// a waiter whose executor takes no foreign steps is posted to as before.
// `on_long` is the foreign steps' (run_foreign_step). One per thread at a
// time, made outside any step; run() outside every lock its fires took.
class ResumeHere {
 public:
  explicit ResumeHere(void (*on_long)());
  ~ResumeHere();  // the collected resumes are run
  ResumeHere(const ResumeHere&) = delete;
  ResumeHere& operator=(const ResumeHere&) = delete;

  // Whether a fire on this thread was collected since the last run().
  bool empty() const { return taken_.empty(); }
  // Runs the collected resumes; fires during them are posted as usual.
  // Throws nothing: a resume whose step fails for lack of memory is posted
  // to the waiter's executor instead, every counted step is ended, and an
  // exception of the waiters' code stops at its step.
  void run() noexcept;

 private:
  friend class Wake;
  // Takes `wake`'s resume if this thread collects and its workers take
  // foreign steps (the count entered); false to post it, also when there is
  // no memory to keep it.
  static bool take(Wake& wake);
  // Posts the resume of `wake`, whose step could not post it, unless its
  // waiter is gone; with no memory for that either, it leaves the waiter
  // to its cancellation.
  static void post_resume_or_leave(std::shared_ptr<Wake> wake) noexcept;

  void (*on_long_)();
  std::vector<std::shared_ptr<Wake>> taken_;
};

// The foreign threads' handle on a Wake. Thread-safe.
class WakeLink {
 public:
  // Publishes `wake` under the lock, so the firing thread sees it whole even
  // when it learns of the link through a library ThreadSanitizer cannot see.
  explicit WakeLink(Wake* wake) {
    std::lock_guard lock(mu_);
    wake_ = wake;
  }

  // Fires the Wake while it is attached; does nothing afterwards.
  void fire(int code);
  // Stops all later fires; called by the waiter before the Wake goes.
  void detach();

 private:
  std::mutex mu_;
  Wake* wake_ = nullptr;  // guarded by mu_; null once detached
};

// Detaches `link` when the waiter's scope ends, however it ends.
class DetachOnExit {
 public:
  explicit DetachOnExit(std::shared_ptr<WakeLink> link) : link_(std::move(link)) {}
  ~DetachOnExit() { link_->detach(); }
  DetachOnExit(const DetachOnExit&) = delete;
  DetachOnExit& operator=(const DetachOnExit&) = delete;

 private:
  std::shared_ptr<WakeLink> link_;
};

// Starts the thread that keeps the deadlines of every wait, if it has not
// started. Any thread, any number of times.
void start_wake_deadlines();

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_WAKE_H_
