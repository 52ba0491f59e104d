// WarmSessionRegistry: one warm drain task per pinged session. A ping wakes
// the session's task or registers the session and starts one; a stop aborts
// the session's run through the abort registry and puts it on stop hold.
//
// The drain loop itself is injected (DrainFn), so the registry does not know
// how turns are claimed and run. Called by the control loop one line at a
// time; drain tasks and their cleanup run on the worker threads. The map's
// lock and the abort registry's lock are never held together.
#ifndef TOLVO_SRC_DRAIN_SESSION_DRAIN_H_
#define TOLVO_SRC_DRAIN_SESSION_DRAIN_H_

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/rwlock.h"
#include "src/manager/active_aborts.h"
#include "src/telemetry/trace.h"

namespace tolvo::drain {

// What a ping shares with the session's drain task.
struct WarmSession {
  std::shared_ptr<runtime::Notify> wake;  // its identity names the task
  std::shared_ptr<telemetry::PendingTrace> trace;
};

// The warm sessions by id, behind their asynchronous lock, and the turns
// their drain loops have under way.
struct WarmSessions {
  runtime::AsyncRwLock lock;
  std::unordered_map<std::string, WarmSession> map;  // guarded by lock
  // Turns past the claim whose user message is not settled yet; each drop
  // to zero signals turns_settled.
  std::atomic<size_t> busy_turns{0};
  runtime::Notify turns_settled;
};

// Counts one turn in WarmSessions::busy_turns for as long as it lives.
class BusyTurn {
 public:
  explicit BusyTurn(WarmSessions& sessions) : sessions_(sessions) { sessions_.busy_turns.fetch_add(1); }
  ~BusyTurn() {
    if (sessions_.busy_turns.fetch_sub(1) == 1) sessions_.turns_settled.notify_one();
  }
  BusyTurn(const BusyTurn&) = delete;
  BusyTurn& operator=(const BusyTurn&) = delete;

 private:
  WarmSessions& sessions_;
};

// Removes the entry of an idle drain task from `sessions`, under the map's
// lock, when it is still the task's (`warm`). False instead, the entry kept,
// when a ping found the entry and signalled `warm`'s wake by then: the signal
// is taken and the task checks its queue again.
boost::asio::awaitable<bool> remove_idle_session(WarmSessions& sessions, const std::string& session_id,
                                                 const WarmSession& warm);

// The drain loop of one session: runs until its idle grace ends (success) or
// it fails. On an idle end it removes its own entry from `sessions`.
using DrainFn = std::function<boost::asio::awaitable<Status>(std::string session_id, WarmSession session,
                                                             std::shared_ptr<WarmSessions> sessions)>;

class WarmSessionRegistry {
 public:
  // Pause checkpoints live under `checkpoint_root` (the workspace root).
  WarmSessionRegistry(boost::asio::any_io_executor executor, std::shared_ptr<manager::ActiveRunAborts> aborts,
                      std::filesystem::path checkpoint_root, DrainFn drain);

  // Releases the stop hold, then wakes or starts the session's drain task.
  // True when a new task was started.
  boost::asio::awaitable<bool> ping(std::string session_id);

  // Aborts the session's run and child runs, sets the stop hold, and clears
  // the pause checkpoint when the id is made of ASCII letters, digits and "-".
  boost::asio::awaitable<bool> abort(std::string session_id);

  // Stops every run as a stop line would (pause checkpoints stay: the
  // shutdown flush stores them) and puts every warm session on stop hold.
  // The number of runs stopped.
  boost::asio::awaitable<size_t> stop_all();

  // Waits until no turn is under way (each stopped turn has stored its
  // partial text and settled its messages) or `deadline` on `clock`
  // passes; true when none is left.
  boost::asio::awaitable<bool> wait_turns_settled(runtime::Clock& clock, runtime::Clock::time_point deadline);

  // The number of warm sessions (for tests and logs).
  boost::asio::awaitable<size_t> warm_count();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<manager::ActiveRunAborts> aborts_;
  std::filesystem::path checkpoint_root_;
  DrainFn drain_;
  std::shared_ptr<WarmSessions> sessions_;
};

// Whether a stop may clear the session's pause checkpoint file.
bool is_checkpoint_clearable_id(std::string_view session_id);

}  // namespace tolvo::drain

#endif  // TOLVO_SRC_DRAIN_SESSION_DRAIN_H_
