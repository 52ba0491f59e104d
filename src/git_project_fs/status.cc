#include "src/git_project_fs/status.h"

#include "src/git_project_fs/git_cmd.h"

namespace tolvo::git_project_fs::status {

boost::asio::awaitable<void> fetch_remote_branch_tip(std::filesystem::path dir, std::string remote,
                                                      std::string branch, std::optional<std::string> token) {
  if (branch.empty() || branch == "HEAD") co_return;
  const std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch;
  if (token && !token->empty()) {
    std::vector<std::string> args = {"fetch", remote, refspec};
    (void)co_await git_cmd::run_git_output_auth(dir, *token, std::move(args));
    co_return;
  }
  git_cmd::GitCommand cmd = git_cmd::git(dir);
  cmd.args = {"-c", "credential.helper=", "fetch", remote, refspec};
  (void)co_await git_cmd::checked(std::move(cmd), "fetch " + remote + " " + refspec);
}

}  // namespace tolvo::git_project_fs::status
