// The per-run record of stored tool images, and the task-local slot through
// which code running for a run reaches it.
//
// A run's task executes on a tracking executor: each handler it runs (every
// resumption of the run's coroutines, and of the tasks spawned on that same
// executor, such as the agent loop and its tool calls) runs with the slot
// set to the run's tracker; tasks spawned on any other executor do not see
// it. scope_tool_media() deletes every tracked file once the run's coroutine
// is gone, whether it completed, failed or was aborted.
//
// Thread safety: a Tracker is shared between threads behind its mutex; the
// slot is per thread and set only for the duration of one handler.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_TRACKER_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_TRACKER_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace tolvo::agent::tool_media {

struct Tracker {
  std::mutex mu;
  std::set<std::filesystem::path> paths;  // guarded by mu
};

// The tracker of the run whose handler runs on this thread; null outside one.
Tracker* current_tracker();

// Deletes the tracked files that lie in the store and empties the tracker.
void purge_path_set(Tracker& tracker);

namespace detail {

// Sets the slot for its lifetime, restoring the previous value after.
class TrackerScope {
 public:
  explicit TrackerScope(Tracker* t);
  ~TrackerScope();
  TrackerScope(const TrackerScope&) = delete;
  TrackerScope& operator=(const TrackerScope&) = delete;

 private:
  Tracker* previous_;
};

}  // namespace detail

// An executor that runs every handler with the slot set to its tracker.
class TrackingExecutor {
 public:
  // The wrapped executor is made never-blocking: a handler must never run
  // inline inside the operation that completes it (a channel's lock is held there).
  TrackingExecutor(const boost::asio::any_io_executor& inner, std::shared_ptr<Tracker> tracker)
      : inner_(boost::asio::require(inner, boost::asio::execution::blocking.never)), tracker_(std::move(tracker)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([t = tracker_, f = std::forward<F>(f)]() mutable {
      detail::TrackerScope scope(t.get());
      std::move(f)();
    });
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
    return {};
  }
  TrackingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  // Work tracking and relationship hints pass to the wrapped executor.
  template <class Property>
  TrackingExecutor prefer(const Property& p) const {
    return TrackingExecutor(boost::asio::prefer(inner_, p), tracker_, 0);
  }

  friend bool operator==(const TrackingExecutor& a, const TrackingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.tracker_ == b.tracker_;
  }
  friend bool operator!=(const TrackingExecutor& a, const TrackingExecutor& b) noexcept { return !(a == b); }

  const std::shared_ptr<Tracker>& tracker() const { return tracker_; }

 private:
  TrackingExecutor(boost::asio::any_io_executor inner, std::shared_ptr<Tracker> tracker, int)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {}

  boost::asio::any_io_executor inner_;
  std::shared_ptr<Tracker> tracker_;
};

// Purges its tracker once, when destroyed.
class PurgeOnDrop {
 public:
  explicit PurgeOnDrop(std::shared_ptr<Tracker> t) : tracker_(std::move(t)) {}
  ~PurgeOnDrop() {
    if (tracker_) purge_path_set(*tracker_);
  }
  PurgeOnDrop(const PurgeOnDrop&) = delete;
  PurgeOnDrop& operator=(const PurgeOnDrop&) = delete;

 private:
  std::shared_ptr<Tracker> tracker_;
};

// A tracking executor over `ex` with a new, empty tracker.
inline TrackingExecutor make_tracking_executor(boost::asio::any_io_executor ex) {
  return TrackingExecutor(std::move(ex), std::make_shared<Tracker>());
}

// Runs `body` and purges `tracker` after the body's coroutine is gone: on
// completion, on an exception and on abort alike. Spawn the result on the
// tracking executor of the same tracker.
template <class T>
boost::asio::awaitable<T> scope_tool_media(std::shared_ptr<Tracker> tracker, boost::asio::awaitable<T> body) {
  PurgeOnDrop guard(std::move(tracker));
  co_return co_await std::move(body);
}

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_TRACKER_H_
