/*
 * Builds the sandbox settings and uses them to rewrite a command just before it is spawned. The
 * with_ methods return changed copies, so a base value can be shared and refined. apply works in a
 * fixed order: it materializes the home, jails or refuses the command, replaces the environment,
 * then looks up a bare program name. A refusal is itself an ordinary command, so it goes through
 * the last two steps as well.
 */
#include "src/sandbox/sandbox.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/config/settings.h"
#include "src/paths/scoping.h"
#include "src/sandbox/env.h"
#include "src/sandbox/jail.h"
#include "src/telemetry/log.h"

namespace tolvo::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::sandbox";
constexpr std::string_view kHomeFailed = "failed to materialize sandbox home";
constexpr std::string_view kJailFailed = "OS sandbox could not be applied";
constexpr std::string_view kRefusing = "refusing to spawn command without the OS jail";
constexpr std::string_view kJailFailedReason = "OS sandbox could not be applied: {}";
// The reason travels as $1, never inside the script text; printf, because
// the shell's echo would expand backslash sequences in it.
constexpr std::string_view kRefusalScript = "printf 'tolvo: %s\\n' \"$1\" >&2; exit 126";

std::optional<std::string> trimmed_or_none(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view t = utf8::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// require_os keeps its default of false here; only refuse_unconfined comes from the settings. No
// folder is created yet, as workspace_root is just a name until apply runs.
Sandbox Sandbox::create(const config::Settings& settings, bool os_jail, std::optional<std::string> shell) {
  Sandbox s;
  s.environment = settings.environment;
  s.refuse_unconfined = settings.sandbox_require_os;
  s.host_dirs = settings.dirs;
  s.limits = settings.command_limits;
  s.shell = shell ? std::move(*shell) : "bash";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  s.workspace_root = tmp / "tolvo-agent-sandbox";
  s.git_user_name = env::kDefaultGitName;
  s.git_user_email = env::kDefaultGitEmail;
  s.os_jail = os_jail;
  return s;
}

Sandbox Sandbox::with_git_worktree(const fs::path& session_root) const {
  Sandbox s = *this;
  // For `/m/.tolvo/sessions/abc/` the trailing separator leaves an empty filename, so the parent
  // is taken and the name is `abc`. The git folders are then `/m/.git` and
  // `/m/.git/worktrees/abc`.
  fs::path last = session_root.lexically_normal();
  if (!last.has_filename()) last = last.parent_path();
  const std::string name = last.filename().native();
  const auto main = paths::scoping::project_main_from_session_root(session_root);
  // The name becomes part of a path below `.git`, so it must be a single plain segment. Otherwise
  // the git folders stay as they were in the copied value.
  if (main && paths::scoping::is_plain_path_segment(name)) {
    s.git_common_dir = *main / ".git";
    s.worktree_git_dir = *main / ".git" / "worktrees" / name;
  }
  if (!s.workdir) s.workdir = session_root;
  return s;
}

Sandbox Sandbox::with_project_session(std::optional<std::string_view> project,
                                      std::optional<std::string_view> session) const {
  Sandbox s = *this;
  s.project_id = trimmed_or_none(project);
  s.session_id = trimmed_or_none(session);
  return s;
}

void Sandbox::apply(Command* command, const std::vector<fs::path>& extra_writable) const {
  const SandboxHome home = SandboxHome::for_workspace(workspace_root);
  // Comes before the jail because the home's folders are among its writable ones. A failure is
  // only logged and the command still goes on.
  if (auto ok = home.materialize(git_user_name, git_user_email); !ok) {
    log::warn(kTarget, kHomeFailed, {{"error", ok.error().chain()}});
  }

  // A jail needs both the switch and a workdir. Without them require_os refuses the command, while
  // refuse_unconfined has no say: it counts only after a jail was tried and failed.
  const bool in_force = os_jail && workdir.has_value();
  if (require_os && !in_force) {
    refuse_command(command, kJailDisabledReason);
  } else if (in_force) {
    os::OsJail jail;
    jail.writable = {*workdir, home.root, home.tmp};
    jail.writable.insert(jail.writable.end(), extra_writable.begin(), extra_writable.end());
    jail.tmp = home.tmp;
    jail.workspace_root = workspace_root;
    jail.git_common_dir = git_common_dir;
    jail.worktree_git_dir = worktree_git_dir;
    jail.runtime_dir = environment->utf8("XDG_RUNTIME_DIR");
    jail.ssh_auth_sock = environment->utf8("SSH_AUTH_SOCK");
    jail.home = host_dirs.home;
    jail.state_home = host_dirs.state_home;
    jail.limits = limits;
    if (auto ok = os::apply_os_jail(command, jail); !ok) {
      log::warn(kTarget, kJailFailed, {{"error", ok.error().chain()}});
      // Strict: no command runs unjailed.
      if (require_os || refuse_unconfined) {
        refuse_command(command, fmt::format(fmt::runtime(kJailFailedReason), ok.error().chain()));
      }
    }
  }

  // Assigned whole, so nothing set earlier in `env` survives, and done after the jail step so that
  // a refusal command gets the isolated environment too.
  command->env = env::to_map(
      env::isolated_command_env(*environment, home, git_user_name, git_user_email, project_id, session_id));
  // A WORKSPACE_ROOT in the host's environment wins over the sandbox's own folder.
  const auto own_root = environment->utf8("WORKSPACE_ROOT");
  command->env["WORKSPACE_ROOT"] = own_root ? *own_root : utf8::lossy(workspace_root.native());
  // A bare name is found on the child's own search path, as the jail's
  // launcher does for the command it starts.
  if (command->program.find('/') == std::string::npos) {
    // Needs the final PATH, hence its place at the end. A name that is not found stays bare.
    if (auto found = tools::which_in(command->env["PATH"], command->program)) command->program = found->native();
  }
}

void refuse_command(Command* command, std::string_view reason) {
  log::warn(kTarget, kRefusing, {{"reason", reason}});
  // Taken out before the whole command is overwritten below. Fields not carried over, such as the
  // old arguments, end up with their defaults.
  std::string cwd = std::move(command->cwd);
  Command refusal;
  refusal.program = "/bin/sh";
  // After `-c` and the script, "tolvo" fills $0 and the reason becomes $1.
  refusal.args = {"-c", std::string(kRefusalScript), "tolvo", std::string(reason)};
  refusal.cwd = std::move(cwd);
  refusal.stdin_mode = command->stdin_mode;
  refusal.stdout_mode = command->stdout_mode;
  refusal.stderr_mode = command->stderr_mode;
  *command = std::move(refusal);
}

}  // namespace tolvo::sandbox
