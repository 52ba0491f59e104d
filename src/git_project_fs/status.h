// Best-effort refresh of one remote-tracking branch before a status read.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_
#define TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolvo::git_project_fs::status {

// Fetches refs/heads/<branch> into refs/remotes/<remote>/<branch> (forced).
// Does nothing for an empty branch or "HEAD"; every failure is ignored.
boost::asio::awaitable<void> fetch_remote_branch_tip(std::filesystem::path dir, std::string remote,
                                                      std::string branch, std::optional<std::string> token);

}  // namespace tolvo::git_project_fs::status

#endif  // TOLVO_SRC_GIT_PROJECT_FS_STATUS_H_
