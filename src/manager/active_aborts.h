// ActiveRunAborts: the process-wide registry through which a stop reaches the
// run of a session. It holds the abort handle of each session's running turn
// (child runs under their own ids, linked to their parent), the sessions whose
// run is still being set up (with the cancel mark a stop sets), and the
// sessions on stop hold, whose drain loop claims nothing until the next ping.
//
// Shared by reference count between the runner, the warm-session registry,
// every drain loop and run. Every operation takes the asynchronous lock once,
// works without suspending, and releases it; none fails.
#ifndef TOLVO_SRC_MANAGER_ACTIVE_ABORTS_H_
#define TOLVO_SRC_MANAGER_ACTIVE_ABORTS_H_

#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/notify.h"
#include "lib/runtime/rwlock.h"
#include "lib/runtime/task.h"

namespace tolvo::manager {

class ActiveRunAborts {
 public:
  ActiveRunAborts() = default;
  ActiveRunAborts(const ActiveRunAborts&) = delete;
  ActiveRunAborts& operator=(const ActiveRunAborts&) = delete;

  // Marks the session as starting a run (keeps an existing mark).
  boost::asio::awaitable<void> begin_start(std::string session_id);
  // True when a stop arrived while the session's run was starting.
  boost::asio::awaitable<bool> is_start_cancelled(std::string session_id);
  // Returns once a stop marks the session's starting run (at once when one
  // has); waits until cancelled while the session starts no run. The run's
  // set-up races it, so that a stop ends a set-up that waits on a peer.
  boost::asio::awaitable<void> wait_start_cancelled(std::string session_id);
  // Stores the run's handle, or aborts it at once when a stop came during start-up.
  boost::asio::awaitable<void> register_run(std::string session_id, runtime::AbortHandle handle);
  // Stores a child run's handle under its parent, or aborts it when the parent has no run.
  boost::asio::awaitable<void> register_child(std::string parent_id, std::string child_id,
                                              runtime::AbortHandle handle);
  // Forgets a child run (without aborting it).
  boost::asio::awaitable<void> clear_child(std::string parent_id, std::string child_id);
  // Forgets the session's start mark and handle (without aborting).
  boost::asio::awaitable<void> clear(std::string session_id);

  // Records `owner` (any address unique to a live drain task) as the drain
  // task of the session; a newer drain task replaces an older one. The
  // registry calls it before the task starts.
  boost::asio::awaitable<void> attach_drain(std::string session_id, const void* owner);
  // The end of a drain task: when `owner` is still the session's drain task,
  // forgets the task, the start mark, the handle and the stop hold; a newer
  // task's entries are left alone.
  boost::asio::awaitable<void> release_drain(std::string session_id, const void* owner);
  boost::asio::awaitable<bool> is_stop_held(std::string session_id);
  boost::asio::awaitable<void> clear_stop_hold(std::string session_id);
  // Aborts the session's run and its children, marks a starting run, and puts
  // the session on stop hold. True when something was stopped or marked.
  // Holds of other sessions without a drain task are dropped here: the next
  // ping of such a session would release them before anything reads them,
  // so the set stays as small as the number of drain tasks.
  boost::asio::awaitable<bool> abort(std::string session_id);
  // abort() for every session at once (the host shutting down): every run
  // and child run aborted, every starting run marked, every session with a
  // drain task on stop hold. The number of runs aborted or marked.
  boost::asio::awaitable<size_t> abort_all();

  // What is registered now: the sessions holding a run handle and each
  // parent's child runs. For checks and diagnostics.
  struct Snapshot {
    std::set<std::string> runs;
    std::map<std::string, std::set<std::string>> children;
  };
  boost::asio::awaitable<Snapshot> snapshot();

 private:
  runtime::AsyncRwLock lock_;
  // All guarded by lock_.
  std::map<std::string, runtime::AbortHandle> handles_;
  std::map<std::string, std::set<std::string>> children_;
  struct Start {
    bool cancelled = false;
    std::shared_ptr<runtime::Notify> stopped;  // woken when a stop marks it; made by the first waiter
  };
  std::map<std::string, Start> starting_;
  std::set<std::string> stop_hold_;
  std::map<std::string, const void*> drains_;
};

}  // namespace tolvo::manager

#endif  // TOLVO_SRC_MANAGER_ACTIVE_ABORTS_H_
