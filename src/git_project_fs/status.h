// Best-effort refresh of one remote-tracking branch before a status read.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_
#define TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::git_project_fs::status {

// The git state of a session worktree.
struct WorktreeStatus {
  std::uint32_t dirty_count = 0;  // changed or untracked paths
  std::uint32_t ahead_count = 0;  // commits on HEAD the comparison branch lacks
  std::string ahead_state;        // "known" or "unknown"
  std::string head_branch;        // "HEAD" when detached, empty when unreadable
  std::string head_commit_sha;    // empty when unreadable
};

// What to compare HEAD with, as a git_status request gives it.
struct StatusOptions {
  std::optional<std::string> authenticated_clone_url;
  std::optional<std::string> remote_name;     // default "origin"
  std::optional<std::string> default_branch;  // default "main"
  std::optional<bool> allow_base_ahead_fallback;  // absent counts as true
};

// Inspects the worktree at `dir`. Fails only when it is not a worktree or
// `git status` fails; the remote refresh and the comparisons are best effort.
boost::asio::awaitable<Result<WorktreeStatus>> classify_worktree_status(std::filesystem::path dir,
                                                                        StatusOptions options);

// Fetches refs/heads/<branch> into refs/remotes/<remote>/<branch> (forced).
// Does nothing for an empty branch or "HEAD"; every failure is ignored.
boost::asio::awaitable<void> fetch_remote_branch_tip(std::filesystem::path dir, std::string remote,
                                                      std::string branch, std::optional<std::string> token);

}  // namespace tolvo::git_project_fs::status

#endif  // TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_
