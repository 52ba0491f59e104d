// Authenticated clone URLs ("https://x-access-token:<token>@host/path") and
// the repository checks shared by the clone and worktree operations.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_
#define TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace tolvo::git_project_fs::remote {

struct InstallationAuth {
  std::string token;      // percent-decoded
  std::string plain_url;  // "https://" + everything after the first "@"
};

// Splits an authenticated clone URL; nothing for any other form.
std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url);

// The two lines git's exclude file gets so that the main clone ignores ".tolvo".
inline constexpr std::string_view kExcludeBlock = "# tolvo session worktrees\n.tolvo/\n";

// True when folder/.git exists (file or folder); a failed check is false.
bool is_git_repo(const std::filesystem::path& folder);

// Fails unless `main` exists, holds a repository and has a HEAD commit.
boost::asio::awaitable<Status> ensure_main_git_repo(std::filesystem::path main);

// Fails unless `worktree` is a folder with a .git entry and a readable HEAD.
boost::asio::awaitable<Status> assert_worktree_ready(std::filesystem::path worktree);

// Adds the exclude block to main/.git/info/exclude unless a line already
// excludes ".tolvo". Does nothing when main/.git is not a folder.
Status ensure_tolvo_git_exclude(const std::filesystem::path& main);

// The folder's entries other than ".git" and ".tolvo".
Result<std::size_t> count_visible_dir_entries(const std::filesystem::path& folder);

}  // namespace tolvo::git_project_fs::remote

#endif  // TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_
