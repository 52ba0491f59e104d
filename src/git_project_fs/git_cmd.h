// The one way the system runs `git`: a cleared, hardened environment (no
// hooks, no fsmonitor, no prompts, no host profile), captured output, a fixed
// 900 s time-out, fixed error texts, and token authentication that never puts
// the token on a command line (other local users can read argv), in a URL or
// in an error text.
//
// Agent commands can write a session's worktree, its index and its git
// folder, so git here runs nothing a tree supplies: no submodule recursion
// (whose config the tree holds), no attributes file, pager or editor, and no
// config file but the repository's own (read-only to commands) and the
// command line. A repository whose config includes other files or turns on
// per-worktree config is refused, since those files are writable.
//
// Callers pass argument lists; nothing goes through a shell. A call abandoned
// by its caller kills its git process. The host environment and the site
// configuration are set once at start-up (set_host_environment,
// set_site_config); any task may call.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_GIT_CMD_H_
#define TOLVO_SRC_GIT_PROJECT_FS_GIT_CMD_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/config/environment.h"
#include "src/sandbox/child.h"
#include "src/sandbox/env.h"
#include "src/sandbox/output.h"

namespace tolvo::git_project_fs::git_cmd {

inline constexpr std::chrono::seconds kTimeout{900};
// The limit of each git command of a turn's finalisation, which reads a tree
// the turn's commands could write: a slow or blocked read must not hold the
// end of every turn for the full kTimeout.
inline constexpr std::chrono::seconds kFinalizeTimeout{120};

// A git command, not started: its directory, environment, arguments and limit.
struct GitCommand {
  std::filesystem::path dir;
  sandbox::EnvList env;
  std::vector<std::string> args;
  std::chrono::seconds timeout = kTimeout;
};

// The command for `dir` with the hardened environment over the host
// environment (worktree-pinned when `dir` is main/.tolvo/worktrees/<name>).
GitCommand git(const std::filesystem::path& dir);

// Runs `cmd` with empty stdin and captured output, under the time-out.
// `arg_text` names the command in error texts.
boost::asio::awaitable<Result<sandbox::output::ProcessOutput>> output(GitCommand cmd, std::string arg_text);

// output(), then requires exit status 0.
boost::asio::awaitable<Result<sandbox::output::ProcessOutput>> checked(GitCommand cmd, std::string arg_text);

// Trimmed stderr, else trimmed stdout (lossy UTF-8).
std::string failure_detail(const sandbox::output::ProcessOutput& out);

// Standard output (lossy UTF-8, trailing white space removed) of a successful command.
boost::asio::awaitable<Result<std::string>> run_git_output(std::filesystem::path dir, std::vector<std::string> args);
// The same under `timeout` instead of kTimeout.
boost::asio::awaitable<Result<std::string>> run_git_output_within(std::filesystem::path dir,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::seconds timeout);
boost::asio::awaitable<Status> run_git(std::filesystem::path dir, std::vector<std::string> args);

// As above, authenticated with an installation token sent as an HTTP header.
boost::asio::awaitable<Result<std::string>> run_git_output_auth(std::filesystem::path dir, std::string token,
                                                                std::vector<std::string> args);
boost::asio::awaitable<Status> run_git_auth(std::filesystem::path dir, std::string token,
                                            std::vector<std::string> args);

// The configuration that authenticates one invocation with `token` (trimmed):
// credential helpers off, and "AUTHORIZATION: basic base64(x-access-token:<token>)".
std::vector<std::pair<std::string, std::string>> installation_auth_git_config(std::string_view token);

// Configuration added to every later git command after the hardened entries
// (a private CA's `http.sslCAInfo`, URL rewrites). Set at start-up or by a
// test before any command runs; replaces the previous list.
void set_site_config(std::vector<std::pair<std::string, std::string>> entries);

// The host environment every later git command takes its search path,
// locale and CA variables from (sandbox::env::product_git_env): the binaries'
// settings' environment, set at start-up; a test sets its own. Empty until set.
void set_host_environment(std::shared_ptr<const config::Environment> environment);

// Refuses a worktree (or repository) at `dir` whose index exists and is not a
// regular file: git would block reading a FIFO there, or read a device.
Status check_index(const std::filesystem::path& dir);

// Whether a repository config text makes git read further config files: an
// [include] or [includeIf] section, or extensions.worktreeConfig turned on.
bool config_reads_writable_files(std::string_view text);

// Appends configuration entries to `cmd` through GIT_CONFIG_COUNT/KEY_n/VALUE_n.
void add_config(GitCommand* cmd, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tolvo::git_project_fs::git_cmd

#endif  // TOLVO_SRC_GIT_PROJECT_FS_GIT_CMD_H_
