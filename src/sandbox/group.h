// Process groups of the children we spawn, and the clean-up of children that
// are dropped before they were reaped.
//
// A ProcessGroup names a group by a pidfd of its leader, so a signal reaches
// that group only: once the last member is gone, a later group that reuses
// the number is out of reach. Kernels without pidfd group signals fall back
// to kill(-pgid).
//
// Every spawned group is tracked until it is gone, so that the host can stop
// whatever its commands left behind when it shuts down. Thread-safe.
#ifndef TOLVO_SRC_SANDBOX_GROUP_H_
#define TOLVO_SRC_SANDBOX_GROUP_H_

#include <sys/types.h>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace tolvo::sandbox {

class ProcessGroup {
 public:
  ProcessGroup() = default;
  // Signals through `leader_pidfd` (empty: the number alone).
  ProcessGroup(pid_t pgid, UniqueFd leader_pidfd) : pgid_(pgid), pidfd_(std::move(leader_pidfd)) {}
  // The group led by `pgid`, whose leader must not have been reaped yet.
  static ProcessGroup of_leader(pid_t pgid);
  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;

  // Another handle on the same group.
  ProcessGroup clone() const;
  pid_t id() const { return pgid_; }
  // Sends `sig` to every member (0 only checks); false when none is left
  // or the handle is empty.
  bool signal(int sig) const;

 private:
  pid_t pgid_ = -1;
  UniqueFd pidfd_;
};

// Keeps `group` until it is gone, for kill_all_groups.
void track_group(ProcessGroup group);

// Drops the tracked group led by `pgid` when it has no members left; called
// once its leader is reaped, so an ended command's descriptors go at once.
void release_group(pid_t pgid) noexcept;

// SIGKILL to every tracked group that still has members. For host shutdown.
void kill_all_groups();

// Starts the background reaper once (spawn calls it first); fails when no
// thread can be started.
Status start_reaper();

// Reaps `pid`, a child of this process that has been or is being killed, on
// the background thread, watching `pidfd` (empty: polled instead). Never
// throws: without the reaper, or without memory to queue `pid`, it waits for
// `pid` here.
void reap_in_background(pid_t pid, UniqueFd pidfd) noexcept;

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_GROUP_H_
