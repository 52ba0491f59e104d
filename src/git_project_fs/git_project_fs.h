// GitProjectFs: the operations on git-backed projects. Each project has one
// main clone at root/<project id>, made and refreshed by ensure_clone with the
// installation token (the stored remote URLs never carry it); each session
// works in a worktree at main/.tolvo/worktrees/<session id> on a branch of its
// own (detached for read-only sessions). Nothing here pushes.
//
// ProjectFs calls these from session set-up, finalisation and discard. Every
// git command goes through git_cmd; a command in a worktree is pinned to the
// main clone's repository, so a rewritten ".git" pointer file is never followed.
//
// Thread safety: immutable after construction; any task may call any method.
// ensure_clone serialises itself per main folder with a process-wide lock;
// the worktree operations take no lock (each session owns its folder).
#ifndef TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_
#define TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::git_project_fs {

// A session worktree on a new or reused branch. `set_aside_to`: where an
// earlier tree of the session that was no usable git checkout was moved,
// with its files, before this one was made.
struct SessionWorktree {
  std::filesystem::path worktree;
  std::string branch;
  std::string base_commit;  // the main clone's HEAD
  std::optional<std::filesystem::path> set_aside_to;
};

// A worktree on an existing branch (`set_aside_to` as above).
struct RefWorktree {
  std::filesystem::path worktree;
  std::string branch;
  std::string base_commit;
  std::string head_commit;  // empty when unreadable
  std::optional<std::filesystem::path> set_aside_to;
};

// A read-only worktree, detached at the main clone's HEAD.
struct ReadOnlyWorktree {
  std::filesystem::path worktree;
  std::string head_commit;
};

// A continued session's worktree (the earlier session's folder;
// `set_aside_to` as above).
struct AttachedWorktree {
  std::filesystem::path worktree;
  std::string branch;
  std::string head_commit;
  std::optional<std::filesystem::path> set_aside_to;
};

// What a finished session's branch holds.
struct BranchSummary {
  std::string head_commit;
  std::int32_t changed_files_count = 0;
};

// The commit of origin/<base>, else <base>, else HEAD in `main`; HEAD when
// the base branch is blank.
boost::asio::awaitable<Result<std::string>> resolve_base_commit_sha(std::filesystem::path main,
                                                                    std::string base_branch);

class GitProjectFs {
 public:
  explicit GitProjectFs(std::filesystem::path workspace_root) : workspace_root_(std::move(workspace_root)) {}

  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  std::filesystem::path project_main_dir(std::string_view project_id) const;
  std::filesystem::path session_worktree_dir(std::string_view project_id, std::string_view session_id) const;

  // Clones the repository into the main folder (shallow, the default branch,
  // "main" when blank) or, when a repository is there, refreshes it to the
  // fetched tip, discarding local changes. A failed refresh is logged and the
  // existing clone kept. Serialised per main folder.
  boost::asio::awaitable<Status> ensure_clone(std::string project_id, std::string auth_url,
                                              std::string default_branch) const;
  boost::asio::awaitable<Status> provision_clone(std::string project_id, std::string auth_url,
                                                 std::string default_branch) const;
  boost::asio::awaitable<Status> pull_latest(std::string project_id, std::string auth_url,
                                             std::string default_branch) const;

  // The session's worktree: reused when ready, else (re)created on the first
  // free name of `branch` (or the name made from `slug_source`) at main's HEAD.
  // A tree that is no usable git checkout is first moved, with its files, to
  // main/.tolvo/set-aside/<session>-<unix seconds>; the worktree's and the
  // other worktree operations' results say where.
  boost::asio::awaitable<Result<SessionWorktree>> init_session_worktree(std::string project_id, std::string session_id,
                                                                        std::optional<std::string> slug_source,
                                                                        std::optional<std::string> branch) const;

  // The session's worktree on an existing branch, fetched from origin first.
  // A local branch behind origin is fast-forwarded; one with commits origin
  // lacks is kept as it is.
  boost::asio::awaitable<Result<RefWorktree>> init_session_worktree_from_ref(
      std::string project_id, std::string session_id, std::string branch, std::string base_branch,
      std::optional<std::string> auth_url) const;

  // A fresh detached worktree at main's HEAD (an old one is removed first).
  boost::asio::awaitable<Result<ReadOnlyWorktree>> init_read_only_worktree(std::string project_id,
                                                                           std::string session_id) const;

  // The worktree of `reuse_session_id`, reused when ready, else rebuilt from
  // the preferred branch or from main.
  boost::asio::awaitable<Result<AttachedWorktree>> attach_session_worktree(
      std::string project_id, std::string session_id, std::string reuse_session_id,
      std::optional<std::string> preferred_branch, std::optional<std::string> auth_url) const;

  // The worktree's head commit and how many files its branch changed: the
  // larger of the uncommitted changes and the commits ahead of "main", else
  // the files differing from "main".
  boost::asio::awaitable<Result<BranchSummary>> finalize_session_at(std::filesystem::path worktree,
                                                                    std::string project_id,
                                                                    std::string session_id) const;

  // Removes the worktree (git first, the folder directly when git fails) and
  // prunes; the branch stays. Never fails.
  boost::asio::awaitable<void> remove_session_worktree(std::string project_id, std::filesystem::path worktree) const;

 private:
  std::filesystem::path workspace_root_;
};

}  // namespace tolvo::git_project_fs

#endif  // TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_
