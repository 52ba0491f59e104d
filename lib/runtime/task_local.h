// A value a task carries for the code it runs, wherever that runs: every
// step of the task sees it as current, on whichever worker resumes it, and
// so do the tasks it spawns (spawn, spawn_child on its executor) and the
// functions it hands to run_blocking. The error-reporting scope of an agent
// run is such a value: what the run logs reports on the run's own scope.
//
//   auto ex = runtime::with_task_local(co_await this_coro::executor, local);
//   co_await runtime::spawn_child(ex, work())(asio::use_awaitable);
//   ...
//   if (const TaskLocal* l = runtime::current_task_local()) ...
//
// A task without one (the usual case) pays nothing: with_task_local(ex,
// nullptr) is `ex` itself, and spawn wraps nothing. With one, each job of
// the task sets and restores a thread-local pointer.
//
// Thread safety: current_task_local() reads the calling thread's slot; the
// value itself is shared by every thread that runs the task, so it must be
// safe to use from any of them.
#ifndef TOLVO_LIB_RUNTIME_TASK_LOCAL_H_
#define TOLVO_LIB_RUNTIME_TASK_LOCAL_H_

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace tolvo::runtime {

// What a task carries; its owner derives from it.
class TaskLocal : public std::enable_shared_from_this<TaskLocal> {
 public:
  virtual ~TaskLocal() = default;
};

// The value of the task running on this thread; null outside one.
const TaskLocal* current_task_local();

// The same as a handle, to hand to another task or thread.
std::shared_ptr<const TaskLocal> current_task_local_handle();

// Makes `local` current on this thread until destroyed, then restores the
// previous one. For code that runs a task's work outside its executor.
class ScopedTaskLocal {
 public:
  explicit ScopedTaskLocal(const TaskLocal* local);
  ~ScopedTaskLocal();
  ScopedTaskLocal(const ScopedTaskLocal&) = delete;
  ScopedTaskLocal& operator=(const ScopedTaskLocal&) = delete;

 private:
  const TaskLocal* previous_;
};

// An executor that runs every job of `Inner` with a value current. Queries
// pass to `Inner`; require() and prefer() keep the value.
template <class Inner>
class LocalExecutor {
 public:
  LocalExecutor(Inner inner, std::shared_ptr<const TaskLocal> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Bound<std::decay_t<F>>{local_, std::forward<F>(f)});
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> LocalExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), local_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> LocalExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), local_};
  }

  const std::shared_ptr<const TaskLocal>& local() const { return local_; }

  friend bool operator==(const LocalExecutor& a, const LocalExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.local_ == b.local_;
  }
  friend bool operator!=(const LocalExecutor& a, const LocalExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Bound {
    std::shared_ptr<const TaskLocal> local;
    F f;
    void operator()() {
      ScopedTaskLocal scoped(local.get());
      std::move(f)();
    }
  };

  Inner inner_;
  std::shared_ptr<const TaskLocal> local_;
};

// `ex` with `local` current in every job it runs; `ex` itself when `local`
// is null or `ex` carries it already.
boost::asio::any_io_executor with_task_local(boost::asio::any_io_executor ex,
                                             std::shared_ptr<const TaskLocal> local);

}  // namespace tolvo::runtime

#endif  // TOLVO_LIB_RUNTIME_TASK_LOCAL_H_
