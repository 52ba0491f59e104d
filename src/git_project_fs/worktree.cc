/*
 * Maps a project and session id to a worktree folder and, once that folder is known to exist,
 * hands it to the status code.
 */
#include "src/git_project_fs/worktree.h"

#include <system_error>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::git_project_fs {

std::filesystem::path session_worktree_dir(const std::filesystem::path& root, std::string_view project_id,
                                           std::string_view session_id) {
  // Root "/data" with ids " p1 " and "s1" gives "/data/p1/.tolvo/worktrees/s1". An absolute id
  // would replace everything to its left, hence the plain-segment rule.
  return root / std::string(utf8::trim(project_id)) / ".tolvo/worktrees" / std::string(utf8::trim(session_id));
}

boost::asio::awaitable<Result<status::WorktreeStatus>> worktree_status(std::filesystem::path root,
                                                                       std::string project_id,
                                                                       std::string session_id,
                                                                       status::StatusOptions options) {
  const auto dir = session_worktree_dir(root, project_id, session_id);
  // With an error code, a failed lookup yields false instead of throwing, so it too is reported as
  // not found.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    co_return fail(fmt::format("session worktree not found at '{}'", dir.native()));
  }
  co_return co_await status::classify_worktree_status(dir, std::move(options));
}

}  // namespace tolvo::git_project_fs
