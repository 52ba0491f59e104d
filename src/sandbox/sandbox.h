// Sandbox: the settings that prepare every command the agent runs (a bash
// call, a skill script) just before it is spawned: whether it runs inside
// the OS jail (jail.h) or is refused, its isolated environment (env.h), and
// its own process group.
//
// A plain value: built during a run's set-up, then copied into the tools and
// subagents of the run and never changed. apply works on the caller's command
// only, so copies may be used from any thread at once.
#ifndef TOLVO_SRC_SANDBOX_SANDBOX_H_
#define TOLVO_SRC_SANDBOX_SANDBOX_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/environment.h"
#include "src/config/settings.h"
#include "src/sandbox/child.h"
#include "src/paths/paths.h"

namespace tolvo::sandbox {

inline constexpr std::string_view kJailDisabledReason = "OS sandbox is disabled; refusing to run without it";

struct Sandbox {
  std::string shell;                     // the executable that runs a bash command
  std::filesystem::path workspace_root;  // where the sandbox home lives
  std::string git_user_name;
  std::string git_user_email;
  std::optional<std::filesystem::path> workdir;  // the jail applies only with one
  std::optional<std::filesystem::path> git_common_dir;
  std::optional<std::filesystem::path> worktree_git_dir;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  bool os_jail = false;
  bool require_os = false;  // refuse commands rather than run them unjailed
  bool refuse_unconfined = false;  // refuse a command the jail failed to confine
  // The host's environment: commands inherit from it (env.h), and the jail
  // hides the session sockets it names. Never null.
  std::shared_ptr<const config::Environment> environment = std::make_shared<const config::Environment>();
  // The host user's folders (the settings' dirs): the jail masks the home's
  // credentials; skill set-ups write below tolvo_home.
  paths::UserDirs host_dirs;
  // The bounds of each jailed command (the settings' command_limits).
  config::CommandLimits limits;

  // The defaults: `shell` or "bash", a workspace root in the temporary
  // folder, the default git identity; the environment, the host's folders and
  // refuse_unconfined (sandbox_require_os) from `settings`.
  static Sandbox create(const config::Settings& settings, bool os_jail, std::optional<std::string> shell);

  // For a session worktree at <main>/.tolvo/{worktrees,sessions}/<name>: the
  // git folders of <main>/.git; other paths leave them unset. Sets workdir
  // to `session_root` when it is unset.
  Sandbox with_git_worktree(const std::filesystem::path& session_root) const;

  // Trimmed ids; an absent or blank one clears its field.
  Sandbox with_project_session(std::optional<std::string_view> project_id,
                               std::optional<std::string_view> session_id) const;

  // Prepares `command` (program, arguments and working folder set): jails it
  // or replaces it by the refusal command, then gives it the isolated
  // environment; the standard streams are left as they are. Never fails: problems
  // are logged, or become the refusal. Blocks briefly on file-system calls.
  void apply(Command* command, const std::vector<std::filesystem::path>& extra_writable) const;
};

// Replaces `command` by one that prints "tolvo: <reason>" on standard error
// and exits with status 126, in the same working folder.
void refuse_command(Command* command, std::string_view reason);

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_SANDBOX_H_
