// The bounds of a jailed command beyond the file system: the tasks
// (processes and threads) it may run and the memory it may take.
//
// Where the host can make cgroups (as root, or with a delegated cgroup v2
// tree), each command gets a pids cgroup of its own, and a memory cgroup
// where that controller is there: v1's `pids` and `memory` hierarchies, or
// one v2 cgroup below the host's (the host moves itself into a leaf of its
// cgroup first, so that the controllers can be turned on). Otherwise an
// ordinary user's command gets RLIMIT_NPROC at the user's current count of
// tasks plus the limit; root is not bound by that rlimit, so its commands'
// task counts are then unbounded (logged once). The jail's wrapper applies
// what is made here before the command starts (see jail_main.cc), together
// with an oom_score_adj of 1000 and a hard core limit of 0.
//
// Cgroups of commands that have ended are removed when the next command is
// prepared; those a dead host left are removed when a host next makes its own.
// Thread-safe.
#ifndef TOLVO_SRC_SANDBOX_LIMITS_H_
#define TOLVO_SRC_SANDBOX_LIMITS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/config/settings.h"
#include "src/sandbox/child.h"

namespace tolvo::sandbox::limits {

// The oom_score_adj of jailed commands: they die before anything else.
inline constexpr int kOomScoreAdj = 1000;

// What one command gets; handed to the jail's wrapper.
struct CommandBounds {
  // cgroup.procs of each cgroup made for the command, open for writing: the
  // wrapper joins them.
  std::vector<SharedFd> join;
  // Without a cgroup, for an ordinary user: the tasks the user runs now.
  // The wrapper sets RLIMIT_NPROC to that plus `max_tasks`.
  std::optional<std::uint64_t> user_tasks;
  std::uint64_t max_tasks = 0;
};

// Makes the command's cgroups, or counts the user's tasks for the rlimit.
// Never fails: what cannot be made is left out.
CommandBounds prepare(const config::CommandLimits& limits);

// How commands' tasks are bounded in this process: "cgroup v1", "cgroup v2",
// "rlimit" or "none", decided on first use.
std::string task_bound();

// Logs task_bound() once, with a warning when commands' task counts are
// unbounded (root without a cgroup).
void log_bounds();

// The memory of one command: `memory_mib` when set, else half the machine's.
std::uint64_t memory_bytes(const config::CommandLimits& limits);

// Raises the soft open-files limit to the hard one; the binaries call it at
// start-up.
void raise_open_files_limit();

}  // namespace tolvo::sandbox::limits

#endif  // TOLVO_SRC_SANDBOX_LIMITS_H_
