/*
 * Tracks each session's run from set-up to end, so that a stop arriving at any point takes effect.
 * begin_start makes a start entry, register_run trades it for an abort handle, and clear or
 * release_drain removes what is left. A stop marks the start entry or aborts the handle, and the
 * mark waits there for register_run to find. One lock covers all the maps, so a stop falls either
 * before or after a registration, never in the middle of it.
 */
#include "src/manager/active_aborts.h"

#include <vector>

#include "src/telemetry/log.h"

namespace tolvo::manager {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvo::manager::active_aborts";

}  // namespace

// `register` is a keyword in C++, so the operation is register_run.

asio::awaitable<void> ActiveRunAborts::begin_start(std::string session_id) {
  auto guard = co_await lock_.lock();
  // try_emplace leaves an existing entry as it is, so a second begin_start does not wipe out a
  // stop that has already marked the session.
  starting_.try_emplace(std::move(session_id));
}

asio::awaitable<bool> ActiveRunAborts::is_start_cancelled(std::string session_id) {
  auto guard = co_await lock_.lock_shared();
  const auto it = starting_.find(session_id);
  co_return it != starting_.end() && it->second.cancelled;
}

// Takes the lock exclusively because the first waiter may add the Notify to the entry. The local
// reference keeps that Notify alive when register_run or clear erases the entry during the wait.
asio::awaitable<void> ActiveRunAborts::wait_start_cancelled(std::string session_id) {
  std::shared_ptr<runtime::Notify> stopped;
  {
    auto guard = co_await lock_.lock();
    auto it = starting_.find(session_id);
    if (it != starting_.end() && it->second.cancelled) co_return;
    if (it != starting_.end()) {
      if (!it->second.stopped) it->second.stopped = std::make_shared<runtime::Notify>();
      stopped = it->second.stopped;
    }
  }
  // The lock is released by now. Waiting with it held would block the very stop that has to take
  // it to mark the start.
  if (!stopped) stopped = std::make_shared<runtime::Notify>();  // no start to stop: never woken
  co_await stopped->wait();
}

namespace {

// Marks a starting run stopped and wakes its set-up.
void cancel_start(const std::string& session_id, bool& cancelled, const std::shared_ptr<runtime::Notify>& stopped) {
  log::info(kTarget, "stop requested while run is starting; cancelling before spawn", {{"session_id", session_id}});
  cancelled = true;
  if (stopped) stopped->notify_one();
}

}  // namespace

asio::awaitable<void> ActiveRunAborts::register_run(std::string session_id, runtime::AbortHandle handle) {
  auto guard = co_await lock_.lock();
  bool cancelled = false;
  // The start entry ends here whether or not it was marked, so an old mark cannot cancel the
  // session's next run.
  if (auto it = starting_.find(session_id); it != starting_.end()) {
    cancelled = it->second.cancelled;
    starting_.erase(it);
  }
  if (cancelled) {
    log::warn(kTarget, "run registered after stop during start-up; aborting immediately", {{"session_id", session_id}});
    handle.abort();
    co_return;
  }
  handles_.insert_or_assign(session_id, std::move(handle));
  log::info(kTarget, "registered active run abort handle", {{"session_id", session_id}});
}

asio::awaitable<void> ActiveRunAborts::register_child(std::string parent_id, std::string child_id,
                                                      runtime::AbortHandle handle) {
  auto guard = co_await lock_.lock();
  // abort erases the parent's handle, so a child that registers after the stop finds no parent and
  // is aborted here instead of outliving it. Check and insert share one lock hold, which leaves no
  // gap for a stop between them.
  if (!handles_.contains(parent_id)) {
    log::warn(kTarget, "subagent registered after parent ended; aborting immediately",
              {{"parent_session_id", parent_id}, {"session_id", child_id}});
    handle.abort();
    co_return;
  }
  handles_.insert_or_assign(child_id, std::move(handle));
  children_[parent_id].insert(child_id);
  log::info(kTarget, "registered active child run abort handle",
            {{"session_id", child_id}, {"parent_session_id", parent_id}});
}

asio::awaitable<void> ActiveRunAborts::clear_child(std::string parent_id, std::string child_id) {
  auto guard = co_await lock_.lock();
  if (handles_.erase(child_id) > 0) {
    log::info(kTarget, "cleared active run abort handle", {{"session_id", child_id}});
  }
  if (auto it = children_.find(parent_id); it != children_.end()) {
    it->second.erase(child_id);
    // No empty set is kept, so a parent has an entry only while it has children.
    if (it->second.empty()) children_.erase(it);
  }
}

// Leaves the drain entry and the stop hold in place, since the end of a run is not the end of the
// session's drain task.
asio::awaitable<void> ActiveRunAborts::clear(std::string session_id) {
  auto guard = co_await lock_.lock();
  starting_.erase(session_id);
  if (handles_.erase(session_id) > 0) {
    log::info(kTarget, "cleared active run abort handle", {{"session_id", session_id}});
  }
}

asio::awaitable<void> ActiveRunAborts::attach_drain(std::string session_id, const void* owner) {
  auto guard = co_await lock_.lock();
  drains_.insert_or_assign(std::move(session_id), owner);
}

asio::awaitable<void> ActiveRunAborts::release_drain(std::string session_id, const void* owner) {
  auto guard = co_await lock_.lock();
  auto it = drains_.find(session_id);
  // With task A attached and then replaced by B, A's late release finds B as owner and returns, so
  // it cannot erase the handle or hold that now belongs with B.
  if (it == drains_.end() || it->second != owner) co_return;
  drains_.erase(it);
  starting_.erase(session_id);
  stop_hold_.erase(session_id);
  if (handles_.erase(session_id) > 0) {
    log::info(kTarget, "cleared active run abort handle", {{"session_id", session_id}});
  }
}

asio::awaitable<bool> ActiveRunAborts::is_stop_held(std::string session_id) {
  auto guard = co_await lock_.lock_shared();
  co_return stop_hold_.contains(session_id);
}

asio::awaitable<void> ActiveRunAborts::clear_stop_hold(std::string session_id) {
  auto guard = co_await lock_.lock();
  stop_hold_.erase(session_id);
}

asio::awaitable<bool> ActiveRunAborts::abort(std::string session_id) {
  auto guard = co_await lock_.lock();
  // For a session p with children c1 and c2 the targets are p, c1, c2, so the parent is aborted
  // before its children.
  std::vector<std::string> targets = {session_id};
  if (auto it = children_.find(session_id); it != children_.end()) {
    targets.insert(targets.end(), it->second.begin(), it->second.end());
    children_.erase(it);
  }
  bool found = false;
  // The marked entry is not erased: register_run must still find the mark to abort a handle that
  // arrives after this stop.
  if (auto it = starting_.find(session_id); it != starting_.end()) {
    cancel_start(session_id, it->second.cancelled, it->second.stopped);
    found = true;
  }
  for (const std::string& id : targets) {
    if (auto it = handles_.find(id); it != handles_.end()) {
      log::info(kTarget, "aborting active agent run", {{"session_id", id}});
      it->second.abort();
      handles_.erase(it);
      found = true;
    } else if (!found) {
      log::warn(kTarget, "abort requested but no active run handle registered", {{"session_id", id}});
    }
  }
  // The stopped session may itself be a child, so its id is also taken out of every parent's set.
  for (auto it = children_.begin(); it != children_.end();) {
    it->second.erase(session_id);
    it = it->second.empty() ? children_.erase(it) : std::next(it);
  }
  // With holds on a and b and a drain task only for b, stopping c drops a, keeps b and adds c
  // below.
  for (auto it = stop_hold_.begin(); it != stop_hold_.end();) {
    it = *it != session_id && !drains_.contains(*it) ? stop_hold_.erase(it) : std::next(it);
  }
  stop_hold_.insert(session_id);
  co_return found;
}

asio::awaitable<size_t> ActiveRunAborts::abort_all() {
  auto guard = co_await lock_.lock();
  size_t stopped = 0;
  for (auto& [id, start] : starting_) {
    // A start marked by an earlier stop is not counted again: two starts, one already marked, and
    // three handles give 4.
    if (start.cancelled) continue;
    cancel_start(id, start.cancelled, start.stopped);
    ++stopped;
  }
  for (auto& [id, handle] : handles_) {
    log::info(kTarget, "aborting active agent run", {{"session_id", id}});
    handle.abort();
    ++stopped;
  }
  handles_.clear();
  children_.clear();
  // Holds follow the drain entries, not the runs, so a session whose drain task is between runs is
  // held too.
  for (const auto& [id, owner] : drains_) stop_hold_.insert(id);
  co_return stopped;
}

asio::awaitable<ActiveRunAborts::Snapshot> ActiveRunAborts::snapshot() {
  auto guard = co_await lock_.lock();
  Snapshot s;
  for (const auto& [id, handle] : handles_) s.runs.insert(id);
  s.children = children_;
  co_return s;
}

}  // namespace tolvo::manager
