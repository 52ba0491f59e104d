// Authenticated clone URLs ("https://x-access-token:<token>@host/path").
#ifndef TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_
#define TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::git_project_fs::remote {

struct InstallationAuth {
  std::string token;      // percent-decoded
  std::string plain_url;  // "https://" + everything after the first "@"
};

// Splits an authenticated clone URL; nothing for any other form.
std::optional<InstallationAuth> parse_installation_auth_url(std::string_view url);

}  // namespace tolvo::git_project_fs::remote

#endif  // TOLVO_SRC_GIT_PROJECT_FS_REMOTE_H_
