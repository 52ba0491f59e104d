// The OS jail of agent commands: the command may write only below its
// writable roots, its temporary folder and a private /dev; of a session
// worktree's shared git folder the hooks, info/ and objects/info/ folders,
// the config file and the other worktrees' admin folders stay read-only; the
// user's credential files are hidden. Commands keep the network.
//
// On Linux there are three levels, tried in order (jail_linux.cc):
//  1. /usr/bin/bwrap: the root bound read-only, writable roots bound where
//     they lie from descriptors opened without following a link a command
//     planted (roots.h), the sandbox's own temporary folder bound at /tmp,
//     the credential locations and the user's runtime and ssh-agent folders
//     masked, all capabilities dropped, the seccomp filter of seccomp.h, and
//     a PID namespace of its own: the command sees none of the host's
//     processes, and everything it started dies with the namespace's first
//     process (a time-out, the host's exit or its death); the command runs
//     under the tolvo-jail wrapper's watch, which ends it when the host dies
//     while the launcher is still setting up;
//  2. the tolvo-jail wrapper next to the host binary: Landlock confines writes
//     (credentials stay readable; in the git folder only objects, refs, logs
//     and the worktree's own folder are writable; the host's /tmp only when
//     nothing protected lies below it) and, where the kernel can, keeps
//     signals inside the command's own processes, plus the same filter;
//  3. none: the command runs as it is.
// A level that fails is logged and the next one is tried.
//
// Called by Sandbox::apply on the task that prepares a command; the first
// call probes the launcher once (blocking for one short run). Thread-safe.
#ifndef TOLVO_SRC_SANDBOX_JAIL_H_
#define TOLVO_SRC_SANDBOX_JAIL_H_

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "src/config/settings.h"
#include "src/sandbox/child.h"

namespace tolvo::sandbox::os {

// The folders one command may write below, built by Sandbox::apply.
struct OsJail {
  std::vector<std::filesystem::path> writable;
  // The sandbox's own temporary folder (one of `writable`): the command's
  // /tmp in the namespace jail.
  std::optional<std::filesystem::path> tmp;
  // Not writable itself; where it lies decides whether the host's /tmp may be.
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> git_common_dir;
  // Inside git_common_dir; adds no writable root of its own.
  std::optional<std::filesystem::path> worktree_git_dir;
  // The host's XDG_RUNTIME_DIR and SSH_AUTH_SOCK: the session sockets the
  // jail hides (the runtime folder defaults to /run/user/<uid>).
  std::optional<std::string> runtime_dir;
  std::optional<std::string> ssh_auth_sock;
  // The host user's home folder (credentials below it are masked) and state
  // folder; where they lie also decides whether the host's /tmp may be granted.
  std::optional<std::string> home;
  std::optional<std::string> state_home;
  // The command's task and memory bounds (limits.h) and the size of the
  // empty /tmp it gets when `tmp` cannot be used.
  config::CommandLimits limits;

  // `writable` plus git_common_dir, sorted by path, without duplicates or empty paths.
  std::vector<std::filesystem::path> writable_roots() const;
};

// Relative to the user's home folder; hidden from jailed commands.
inline constexpr std::array<std::string_view, 11> kCredentialLocations = {
    ".ssh",         ".gnupg",           ".gitconfig",          ".git-credentials",
    ".netrc",       ".aws",             ".config/gh",          ".config/git",
    "Library/Keychains", ".docker/config.json", ".tolvo/computer-mcp.json",
};

inline constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";

// Whether the full jail runs here: the launcher exists and its probe run
// succeeded (probed once per process).
bool jail_available();

// The level commands get now: "bwrap", "landlock" or "none", and why the
// levels above it do not apply.
struct JailLevel {
  std::string name;
  std::string reason;  // empty for "bwrap"
};
JailLevel current_level();

// Logs current_level() once; the host calls it at start-up.
void log_jail_level();

// Starts `command` (not jailed, no descriptors passed) under the tolvo-jail
// wrapper's watch, so that it ends when the host dies, even by SIGKILL, as
// jailed commands do; its exit status is the command's. Unchanged when the
// wrapper is missing.
void end_with_host(Command* command);

// Rewrites `command` to run inside the best level that applies. Fails, with
// each level's reason, when none does; the command is then left unchanged.
// The caller sets the environment afterwards (the launcher passes it on).
Status apply_os_jail(Command* command, const OsJail& jail);

// The canonical absolute path with links resolved; the path unchanged when
// that fails (for example, because it does not exist).
std::filesystem::path canonicalize_for_sb(const std::filesystem::path& path);

// Whether `command`, as apply_os_jail left it, runs confined to its own
// processes: it can signal nothing that it did not start.
bool confined_to_own_processes(const Command& command);

namespace testing {

// Turns levels off or points at another wrapper; the default (all on, the
// wrapper next to the executable) comes back with reset().
struct Overrides {
  bool bwrap = true;
  bool landlock = true;
  bool pid_namespace = true;  // off: the namespace jail without its PID namespace (for the bench)
  std::filesystem::path wrapper;  // empty: next to the executable
};
void set_overrides(Overrides overrides);
void reset();

}  // namespace testing

}  // namespace tolvo::sandbox::os

#endif  // TOLVO_SRC_SANDBOX_JAIL_H_
