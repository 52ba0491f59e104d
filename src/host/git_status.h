// The git_status control line: inspects a session's git worktree and answers
// with one git_status_result notification line. Never fails as a whole: every
// problem becomes a line with success false and an error text.
//
// GitStatusQueue runs the requests; each inspection shares nothing.
#ifndef TOLVO_SRC_HOST_GIT_STATUS_H_
#define TOLVO_SRC_HOST_GIT_STATUS_H_

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "src/git_project_fs/status.h"

namespace tolvo::host {

struct GitStatusRequest {
  std::string request_id;
  std::string session_id;
  std::string project_id;
  std::optional<std::string> authenticated_clone_url;
  std::optional<std::string> remote_name;
  std::optional<std::string> default_branch;
  std::optional<bool> allow_base_ahead_fallback;
};

// The request's members from a control line; a member of another type counts as missing.
GitStatusRequest parse_git_status_request(const nlohmann::json& line);

// The compact JSON of the result line for `request` and its outcome.
std::string git_status_result_line(const GitStatusRequest& request,
                                   const Result<git_project_fs::status::WorktreeStatus>& outcome);

// Validates, inspects the worktree under `workspace_root`, and returns the outcome.
boost::asio::awaitable<Result<git_project_fs::status::WorktreeStatus>> inspect(
    const GitStatusRequest& request, std::filesystem::path workspace_root);

}  // namespace tolvo::host

#endif  // TOLVO_SRC_HOST_GIT_STATUS_H_
