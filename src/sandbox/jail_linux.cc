#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/paths/beneath.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/landlock.h"
#include "src/sandbox/limits.h"
#include "src/sandbox/roots.h"
#include "src/sandbox/seccomp.h"
#include "src/telemetry/log.h"

namespace tolvo::sandbox::os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::sandbox::os";
constexpr std::string_view kLevelFailed = "OS sandbox could not be applied";
constexpr std::string_view kLevelLogged = "os sandbox level";
constexpr std::string_view kBwrapApplied = "bwrap jail applied";
constexpr std::string_view kLandlockApplied = "landlock jail applied";
constexpr std::string_view kWrapperName = "tolvo-jail";
constexpr std::string_view kTurnedOff = "turned off for testing";
constexpr std::string_view kTmpRefused = "sandbox temporary folder refused; the command gets an empty /tmp";
// The host's temporary folder: shared with every user and session.
constexpr std::string_view kTmp = "/tmp";
// The largest size of the empty /tmp, in MiB (1 TiB): the byte count fits.
constexpr std::uint64_t kMaxTmpMib = std::uint64_t{1} << 20;

std::mutex overrides_mu;
testing::Overrides overrides;

testing::Overrides current_overrides() {
  std::lock_guard lock(overrides_mu);
  return overrides;
}

std::string describe(const ExitStatus& st) {
  if (st.code()) return fmt::format("exit status {}", *st.code());
  if (st.signal()) return fmt::format("signal {}", *st.signal());
  return "stopped";
}

// The knobs of a new /proc that change the machine rather than the
// command's own processes: bound read-only over themselves (the launcher
// covers some of them only when access() calls them writable, which the
// kernel denies for /proc/sys itself while root may write the files below
// it). Sysctl files answer for the namespaces of whoever reads them, so the
// host's view is the jail's. Missing ones are skipped.
constexpr std::array<std::string_view, 4> kProcReadOnly = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq",
                                                          "/proc/bus"};

// The launcher arguments every jailed command starts with. The PID
// namespace comes with its own /proc, so no /proc/<pid>/root of a host
// process is reachable. The jail stays in the process group the host made:
// the namespace's first process ignores a group's SIGTERM but not its
// SIGKILL, which ends the whole namespace. The seccomp filter, not a new
// session, keeps commands off the terminal. System V IPC objects live in a
// namespace of the command's own and end with it.
std::vector<std::string> base_args() {
  std::vector<std::string> args = {"--ro-bind", "/", "/", "--dev", "/dev", "--unshare-ipc"};
  if (current_overrides().pid_namespace) {
    args.insert(args.end(), {"--proc", "/proc", "--unshare-pid", "--die-with-parent"});
    for (const std::string_view knob : kProcReadOnly) {
      args.insert(args.end(), {"--ro-bind-try", std::string(knob), std::string(knob)});
    }
  }
  args.insert(args.end(), {"--cap-drop", "ALL", "--seccomp", "3"});
  return args;
}

// The canonical absolute form of `path`, relative ones taken from the
// current folder; nullopt when it does not exist.
std::optional<fs::path> existing_canonical(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return c;
}

// Runs the launcher once as a real command would use it; empty when it works.
std::string probe_bwrap() {
  if (::access(std::string(kBwrapPath).c_str(), X_OK) != 0) return fmt::format("{} not found", kBwrapPath);
  auto filter = seccomp::program_fd();
  if (!filter) return filter.error().chain();
  Command c;
  c.program = kBwrapPath;
  c.args = base_args();
  // Roots are bound from descriptors, which older launchers cannot do.
  const int tmp_fd = ::open(std::string(kTmp).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) return fmt::format("{}: {}", kTmp, std::strerror(errno));
  c.args.insert(c.args.end(), {"--bind-fd", "4", std::string(kTmp), "--", "/bin/true"});
  c.env = {{"PATH", "/usr/bin:/bin"}};
  c.stdout_mode = Stdio::kNull;
  c.pass_fds.emplace_back(*filter);
  c.pass_fds.emplace_back(tmp_fd);
  auto child = spawn(c);
  if (!child) return child.error().chain();
  const UniqueFd err = child->take_stderr();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  }
  auto st = child->wait();
  if (!st) return st.error().chain();
  if (st->success()) return "";
  return fmt::format("{} probe failed ({}): {}", kBwrapPath, describe(*st), utf8::trim(utf8::lossy(text)));
}

const std::string& bwrap_probe_failure() {
  static const std::string failure = probe_bwrap();
  return failure;
}

// Why the namespace level cannot run; empty when it can.
std::string bwrap_unusable() {
  if (!current_overrides().bwrap) return std::string(kTurnedOff);
  return bwrap_probe_failure();
}

fs::path wrapper_path() {
  fs::path p = current_overrides().wrapper;
  if (!p.empty()) return p;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path() / kWrapperName;
}

// Why the Landlock level cannot run; empty when it can.
std::string landlock_unusable() {
  if (!current_overrides().landlock) return std::string(kTurnedOff);
  if (landlock::abi_version() < 1) return "Landlock is not available in this kernel";
  const fs::path wrapper = wrapper_path();
  if (wrapper.empty() || ::access(wrapper.c_str(), X_OK) != 0) {
    return fmt::format("no {} next to the executable", kWrapperName);
  }
  return "";
}

std::string joined(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const fs::path& p : paths) texts.push_back(p.native());
  return fmt::format("{}", fmt::join(texts, ":"));
}

std::vector<fs::path> paths_of(const std::vector<OpenedRoot>& roots) {
  std::vector<fs::path> out;
  for (const OpenedRoot& r : roots) out.push_back(r.path);
  return out;
}

// Appends `fd` to `fds`; its number in the child (they arrive as 3, 4, ...).
std::string pass(std::vector<SharedFd>* fds, SharedFd fd) {
  fds->push_back(std::move(fd));
  return std::to_string(2 + fds->size());
}

// The read end of a pipe whose write end this process keeps open until it
// ends and never hands to a child: it hangs up when the host dies. -1 when
// no pipe could be made.
int lifeline() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // fds[1] stays open for the life of the process
  }();
  return read_end;
}

// The wrapper's arguments that bound the command's tasks and memory
// (limits.h), the cgroups to join passed through `fds`.
std::vector<std::string> bound_args(std::vector<SharedFd>* fds, const config::CommandLimits& limits) {
  limits::CommandBounds bounds = limits::prepare(limits);
  std::vector<std::string> args;
  for (SharedFd& fd : bounds.join) args.insert(args.end(), {"--join-fd", pass(fds, std::move(fd))});
  if (bounds.user_tasks) {
    args.insert(args.end(), {"--user-tasks", std::to_string(*bounds.user_tasks), "--max-tasks",
                             std::to_string(bounds.max_tasks)});
  }
  return args;
}

// The wrapper started from a descriptor and its lifeline, both passed
// through `fds`: {program, "--watch-fd", fd}; none when the wrapper is missing.
std::vector<std::string> watch_prefix(std::vector<SharedFd>* fds) {
  const fs::path wrapper = wrapper_path();
  if (lifeline() < 0 || wrapper.empty()) return {};
  const int exe = ::open(wrapper.c_str(), O_RDONLY | O_CLOEXEC);
  const int line = ::fcntl(lifeline(), F_DUPFD_CLOEXEC, 0);
  if (exe < 0 || line < 0) {
    if (exe >= 0) ::close(exe);
    if (line >= 0) ::close(line);
    return {};
  }
  const std::string exe_fd = pass(fds, SharedFd(exe));
  return {"/proc/self/fd/" + exe_fd, "--watch-fd", pass(fds, SharedFd(line))};
}

// The arguments that start the command under the wrapper's watch (see
// jail_main.cc), the wrapper and the lifeline passed through `fds`; none
// when the wrapper is missing. The launcher ties its namespace to the host
// only once its set-up is done, so a host that dies before that would leave
// the command running; the wrapper sees the lifeline hang up and ends it.
// Started from a descriptor, so a wrapper below the host's /tmp, which the
// jail does not show, runs all the same.
std::vector<std::string> watched(std::vector<SharedFd>* fds, const config::CommandLimits& limits) {
  std::vector<std::string> args = watch_prefix(fds);
  if (args.empty()) return {};
  const std::vector<std::string> bounded = bound_args(fds, limits);
  args.insert(args.end(), bounded.begin(), bounded.end());
  args.push_back("--");
  return args;
}

// A folder below `dir_fd` (made when missing), opened without following a link.
Result<UniqueFd> protected_folder(int dir_fd, const fs::path& dir, std::string_view name) {
  namespace beneath = paths::beneath;
  auto folder = beneath::open(dir_fd, name, beneath::Links::kRefused, O_PATH | O_DIRECTORY);
  if (!folder && beneath::error_code(folder.error()) == ENOENT) {
    if (::mkdirat(dir_fd, std::string(name).c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(Error::from_errno(errno).context(fmt::format("could not create {}/{}", dir.native(), name)));
    }
    folder = beneath::open(dir_fd, name, beneath::Links::kRefused, O_PATH | O_DIRECTORY);
  }
  if (!folder) return fail(std::move(folder.error()).context(fmt::format("open {}/{}", dir.native(), name)));
  return folder;
}

// What of the shared git folder a session's commands must not write, each
// opened without following a link and bound read-only over itself: the hooks
// folder, info/ (attributes, excludes) and objects/info/ (alternates), each
// made when missing; the config file; and the admin folders of the other
// worktrees (worktrees/<name> but `own_admin`), whose HEAD and gitdir decide
// what another session's tree is. The object store, the refs and the
// session's own admin folder stay writable: its git commands write them.
Result<std::vector<OpenedRoot>> git_protected(const OpenedRoot& common, const std::string& own_admin) {
  namespace beneath = paths::beneath;
  std::vector<OpenedRoot> out;
  for (const char* name : {"hooks", "info"}) {
    auto folder = protected_folder(common.fd.get(), common.path, name);
    if (!folder) return fail(std::move(folder.error()));
    out.push_back({common.path / name, SharedFd(folder->release())});
  }
  if (auto objects = beneath::open(common.fd.get(), "objects", beneath::Links::kRefused, O_PATH | O_DIRECTORY)) {
    auto info = protected_folder(objects->get(), common.path / "objects", "info");
    if (!info) return fail(std::move(info.error()));
    out.push_back({common.path / "objects/info", SharedFd(info->release())});
  }
  auto config = beneath::open(common.fd.get(), "config", beneath::Links::kRefused, O_PATH);
  if (config) {
    out.push_back({common.path / "config", SharedFd(config->release())});
  } else if (beneath::error_code(config.error()) != ENOENT) {
    return fail(std::move(config.error()).context(fmt::format("open {}/config", common.path.native())));
  }
  auto worktrees = beneath::open(common.fd.get(), "worktrees", beneath::Links::kRefused, O_RDONLY | O_DIRECTORY);
  if (!worktrees) return out;
  DIR* listing = ::fdopendir(worktrees->release());
  if (listing == nullptr) return fail(Error::from_errno(errno).context("list the git worktrees folder"));
  for (const dirent* e = ::readdir(listing); e != nullptr; e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == own_admin) continue;
    auto admin = beneath::open(::dirfd(listing), name, beneath::Links::kRefused, O_PATH | O_DIRECTORY);
    if (admin) out.push_back({common.path / "worktrees" / name, SharedFd(admin->release())});
  }
  ::closedir(listing);
  return out;
}

// What the namespace jail shows at a path: the host's file below /tmp only
// when a writable root holds it (the command's /tmp is its own).
bool visible_in_jail(const fs::path& path, const std::vector<fs::path>& roots) {
  if (!below(path, kTmp)) return true;
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return below(path, r); });
}

// Whether masking `folder` would hide a writable root or the user's home.
bool holds_something_needed(const fs::path& folder, const std::vector<fs::path>& roots,
                            const std::optional<fs::path>& home) {
  if (folder == "/" || (home && below(*home, folder))) return true;
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return below(r, folder); });
}

// The folders of the user's session sockets: the runtime folder (bus,
// keyring, agents) and the ssh agent's; a socket whose folder cannot be
// hidden is masked alone.
std::vector<std::string> mask_sockets(const OsJail& jail, const std::vector<fs::path>& roots,
                                      const std::optional<fs::path>& home) {
  std::vector<std::string> args;
  const auto mask = [&](const fs::path& p) {
    std::error_code ec;
    if (!visible_in_jail(p, roots)) return;
    if (fs::is_directory(p, ec)) {
      args.insert(args.end(), {"--tmpfs", p.native(), "--remount-ro", p.native()});
    } else {
      args.insert(args.end(), {"--ro-bind", "/dev/null", p.native()});
    }
  };
  const std::optional<std::string>& runtime_dir = jail.runtime_dir;
  const fs::path run = runtime_dir && !runtime_dir->empty() ? fs::path(*runtime_dir)
                                                            : fs::path(fmt::format("/run/user/{}", ::getuid()));
  if (auto dir = existing_canonical(run); dir && !holds_something_needed(*dir, roots, home)) mask(*dir);
  if (const std::optional<std::string>& sock = jail.ssh_auth_sock; sock && !sock->empty()) {
    if (auto s = existing_canonical(*sock)) {
      const fs::path folder = s->parent_path();
      if (!holds_something_needed(folder, roots, home)) {
        mask(folder);
      } else if (!std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return below(*s, r); })) {
        mask(*s);
      }
    }
  }
  return args;
}

Status apply_bwrap(Command* command, const OsJail& jail) {
  auto filter = seccomp::program_fd();
  if (!filter) return fail(std::move(filter.error()));
  std::vector<SharedFd> fds = {SharedFd(*filter)};
  fds.insert(fds.end(), command->pass_fds.begin(), command->pass_fds.end());

  std::vector<std::string> args = base_args();
  // Opened without following a link a command could have planted; bound
  // from the descriptor, so the launcher mounts exactly what was opened.
  const std::vector<fs::path> writable = jail.writable_roots();
  const std::vector<OpenedRoot> opened = open_roots(writable, writable);
  const std::vector<fs::path> roots = paths_of(opened);
  // The command's /tmp is the sandbox's own; the host's, with the files and
  // sockets of other sessions and users, stays out of sight.
  if (!jail.tmp) return fail("the sandbox has no temporary folder");
  if (auto tmp = open_root(*jail.tmp, writable); tmp) {
    args.insert(args.end(), {"--bind-fd", pass(&fds, tmp->fd), std::string(kTmp)});
  } else {
    // Refused or missing: an empty one of its own rather than a planted link's target.
    log::warn(kTarget, kTmpRefused, {{"error", tmp.error().chain()}});
    // A size of 0 would mean none.
    const std::uint64_t size = std::clamp<std::uint64_t>(jail.limits.tmp_mib, 1, kMaxTmpMib) << 20;
    args.insert(args.end(), {"--size", std::to_string(size), "--tmpfs", std::string(kTmp)});
  }
  for (const OpenedRoot& root : opened) {
    args.insert(args.end(), {"--bind-fd", pass(&fds, root.fd), root.path.native()});
  }

  if (jail.git_common_dir) {
    const auto common = std::find_if(opened.begin(), opened.end(), [&](const OpenedRoot& r) {
      return r.path == canonicalize_for_sb(*jail.git_common_dir);
    });
    if (common != opened.end()) {
      auto kept = git_protected(*common, jail.worktree_git_dir ? jail.worktree_git_dir->filename().native() : "");
      if (!kept) return fail(std::move(kept.error()));
      for (const OpenedRoot& p : *kept) args.insert(args.end(), {"--ro-bind-fd", pass(&fds, p.fd), p.path.native()});
    }
  }

  // Masked at their link targets, which are what a read reaches.
  std::optional<fs::path> home;
  if (jail.home && !jail.home->empty()) home = existing_canonical(*jail.home);
  if (home) {
    for (const std::string_view location : kCredentialLocations) {
      std::error_code ec;
      const fs::path target = fs::canonical(*home / location, ec);
      if (ec || !visible_in_jail(target, roots)) continue;  // nothing there to hide
      if (fs::is_directory(target, ec)) {
        args.insert(args.end(), {"--tmpfs", target.native(), "--remount-ro", target.native()});
      } else {
        args.insert(args.end(), {"--ro-bind", "/dev/null", target.native()});
      }
    }
  }
  const std::vector<std::string> sockets = mask_sockets(jail, roots, home);
  args.insert(args.end(), sockets.begin(), sockets.end());

  if (!command->cwd.empty()) args.insert(args.end(), {"--chdir", command->cwd});
  args.push_back("--");
  const std::vector<std::string> watch = watched(&fds, jail.limits);
  args.insert(args.end(), watch.begin(), watch.end());
  args.push_back(command->program);
  args.insert(args.end(), command->args.begin(), command->args.end());

  command->program = kBwrapPath;
  command->args = std::move(args);
  command->pass_fds = std::move(fds);
  log::debug(kTarget, kBwrapApplied, {{"writable", joined(roots)}});
  return {};
}

// Whether the host's /tmp may be granted: not when something the jail
// protects, the workspace or the host's state folder (its own temporary
// files) lies below it.
bool host_tmp_grantable(const OsJail& jail) {
  std::vector<fs::path> kept = {jail.workspace_root.value_or(fs::path()), jail.git_common_dir.value_or(fs::path())};
  kept.insert(kept.end(), jail.writable.begin(), jail.writable.end());
  if (jail.home && !jail.home->empty()) kept.emplace_back(*jail.home);
  if (jail.state_home) kept.emplace_back(*jail.state_home);
  const fs::path host_tmp = existing_canonical(kTmp).value_or(fs::path(kTmp));
  return std::none_of(kept.begin(), kept.end(), [&](const fs::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);  // may not exist yet
    return !ec && below(c, host_tmp);
  });
}

Status apply_landlock(Command* command, const OsJail& jail) {
  // What the namespace level lets commands write, the whole git folder
  // included: no link below it is followed.
  const std::vector<fs::path> untrusted = jail.writable_roots();
  std::vector<fs::path> writable = jail.writable;
  if (host_tmp_grantable(jail)) writable.emplace_back(kTmp);
  writable.emplace_back("/dev");
  // The git folder is not writable as a whole: only what commits and
  // branches touch, so hooks and config stay protected.
  if (jail.git_common_dir) {
    if (auto common = open_root(*jail.git_common_dir, untrusted); common) {
      ::mkdirat(common->fd.get(), "logs", 0755);  // git makes it on first use
      for (const char* part : {"objects", "refs", "logs"}) writable.push_back(common->path / part);
      if (jail.worktree_git_dir) writable.push_back(*jail.worktree_git_dir);
    }
  }
  std::vector<OpenedRoot> roots = open_roots(writable, untrusted);
  std::vector<std::string> args;
  for (OpenedRoot& root : roots) args.insert(args.end(), {"--write-fd", pass(&command->pass_fds, root.fd)});
  const std::vector<std::string> bounded = bound_args(&command->pass_fds, jail.limits);
  args.insert(args.end(), bounded.begin(), bounded.end());
  args.push_back("--");
  args.push_back(command->program);
  args.insert(args.end(), command->args.begin(), command->args.end());
  command->program = wrapper_path().native();
  command->args = std::move(args);
  log::debug(kTarget, kLandlockApplied, {{"writable", joined(paths_of(roots))}});
  return {};
}

}  // namespace

std::vector<fs::path> OsJail::writable_roots() const {
  std::vector<fs::path> roots;
  for (const fs::path& p : writable) {
    if (!p.empty()) roots.push_back(p);
  }
  if (git_common_dir && !git_common_dir->empty()) roots.push_back(*git_common_dir);
  std::stable_sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

bool jail_available() { return bwrap_unusable().empty(); }

JailLevel current_level() {
  const std::string bwrap = bwrap_unusable();
  if (bwrap.empty()) return {"bwrap", ""};
  const std::string landlock = landlock_unusable();
  if (landlock.empty()) return {"landlock", "bwrap: " + bwrap};
  return {"none", fmt::format("bwrap: {}; landlock: {}", bwrap, landlock)};
}

void end_with_host(Command* command) {
  if (!command->pass_fds.empty()) return;  // the wrapper hands on only 0-2
  std::vector<std::string> prefix = watch_prefix(&command->pass_fds);
  if (prefix.empty()) return;
  std::vector<std::string> args(prefix.begin() + 1, prefix.end());
  args.push_back("--");
  args.push_back(std::move(command->program));
  args.insert(args.end(), std::make_move_iterator(command->args.begin()), std::make_move_iterator(command->args.end()));
  command->program = std::move(prefix.front());
  command->args = std::move(args);
}

void log_jail_level() {
  static std::once_flag once;
  std::call_once(once, [] {
    const JailLevel level = current_level();
    if (level.reason.empty()) {
      log::info(kTarget, kLevelLogged, {{"level", level.name}});
    } else {
      log::info(kTarget, kLevelLogged, {{"level", level.name}, {"reason", level.reason}});
    }
    if (level.name != "none") limits::log_bounds();
  });
}

Status apply_os_jail(Command* command, const OsJail& jail) {
  std::vector<std::string> reasons;
  if (const std::string why = bwrap_unusable(); !why.empty()) {
    reasons.push_back("bwrap: " + why);
  } else if (auto r = apply_bwrap(command, jail); r) {
    return {};
  } else {
    log::warn(kTarget, kLevelFailed, {{"error", r.error().chain()}, {"level", "bwrap"}});
    reasons.push_back("bwrap: " + r.error().chain());
  }
  if (const std::string why = landlock_unusable(); !why.empty()) {
    reasons.push_back("landlock: " + why);
  } else if (auto r = apply_landlock(command, jail); r) {
    return {};
  } else {
    log::warn(kTarget, kLevelFailed, {{"error", r.error().chain()}, {"level", "landlock"}});
    reasons.push_back("landlock: " + r.error().chain());
  }
  return fail(fmt::format("{}", fmt::join(reasons, "; ")));
}

bool confined_to_own_processes(const Command& command) {
  if (command.program == kBwrapPath) return true;
  return command.program == wrapper_path().native() && landlock::scopes_signals();
}

fs::path canonicalize_for_sb(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

namespace testing {

void set_overrides(Overrides o) {
  std::lock_guard lock(overrides_mu);
  overrides = std::move(o);
}

void reset() { set_overrides({}); }

}  // namespace testing

}  // namespace tolvo::sandbox::os
