// Session worktrees of git-backed projects: where they live and their status.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_WORKTREE_H_
#define TOLVO_SRC_GIT_PROJECT_FS_WORKTREE_H_

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/git_project_fs/status.h"

namespace tolvo::git_project_fs {

// root/<project id trimmed>/.tolvo/worktrees/<session id trimmed>; pure.
std::filesystem::path session_worktree_dir(const std::filesystem::path& root, std::string_view project_id,
                                           std::string_view session_id);

// The status of the session's worktree; fails when the folder is missing.
// The ids must already be plain path segments.
boost::asio::awaitable<Result<status::WorktreeStatus>> worktree_status(std::filesystem::path root,
                                                                       std::string project_id,
                                                                       std::string session_id,
                                                                       status::StatusOptions options);

}  // namespace tolvo::git_project_fs

#endif  // TOLVO_SRC_GIT_PROJECT_FS_WORKTREE_H_
