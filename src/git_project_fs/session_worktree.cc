// GitProjectFs: session worktrees (new branch, existing branch, read-only,
// continued session).
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/runtime/blocking.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/git_project_fs/git_project_fs.h"
#include "src/git_project_fs/names.h"
#include "src/git_project_fs/remote.h"
#include "src/paths/scoping.h"
#include "src/telemetry/log.h"

namespace tolvo::git_project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::git_project_fs";

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

Status check_ids(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!paths::scoping::is_plain_path_segment(id)) return fail(fmt::format("id '{}' cannot name a folder", id));
  }
  return Status{};
}

Status check_branch(const std::string& branch) {
  if (!safe_git_word(branch)) {
    return fail(fmt::format("branch '{}' must not start with '-' or contain control characters", branch));
  }
  return Status{};
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

asio::awaitable<void> remove_tree(fs::path dir) {
  auto work = [dir = std::move(dir)] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  co_await runtime::run_blocking(std::move(work));
}

asio::awaitable<Result<std::string>> git_text(const fs::path& dir, std::vector<std::string> args) {
  auto out = co_await git_cmd::run_git_output(dir, std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return trimmed(*out);
}

asio::awaitable<bool> git_ok(const fs::path& dir, std::vector<std::string> args) {
  co_return static_cast<bool>(co_await git_cmd::run_git(dir, std::move(args)));
}

asio::awaitable<bool> ref_exists(const fs::path& main, std::string ref) {
  std::vector<std::string> args = {"show-ref", "--verify", "--quiet", std::move(ref)};
  co_return co_await git_ok(main, std::move(args));
}

// Whether a worktree of `main` has `branch` checked out.
asio::awaitable<bool> checked_out(const fs::path& main, const std::string& branch) {
  std::vector<std::string> args = {"worktree", "list", "--porcelain"};
  auto listing = co_await git_text(main, std::move(args));
  if (!listing) co_return true;
  const std::string line = "branch refs/heads/" + branch;
  for (std::string_view rest = *listing; !rest.empty();) {
    const size_t end = rest.find('\n');
    if (rest.substr(0, end) == line) co_return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  co_return false;
}

asio::awaitable<void> prune(const fs::path& main) {
  std::vector<std::string> args = {"worktree", "prune"};
  (void)co_await git_ok(main, std::move(args));
}

// The worktree's admin folder in the main repository (git names it after the
// worktree's folder, which is the session id).
fs::path admin_dir(const fs::path& main, const fs::path& worktree) {
  return main / ".git" / "worktrees" / worktree.filename();
}

// Whether `git worktree add` began this worktree and never finished: it
// writes "initializing" into the admin folder's `locked` first and removes it
// last, so a kill in between leaves a partial checkout no turn has used.
bool unfinished(const fs::path& main, const fs::path& worktree) {
  auto lock = read_file(admin_dir(main, worktree) / "locked", 256);
  return lock && lock->starts_with("initializing");
}

// The branch an admin folder's HEAD names ("ref: refs/heads/<branch>"), if any.
std::optional<std::string> admin_branch(const fs::path& admin) {
  auto head = read_file(admin / "HEAD", 4096);
  if (!head) return std::nullopt;
  constexpr std::string_view kRef = "ref: refs/heads/";
  const std::string_view text = utf8::trim(*head);
  if (!text.starts_with(kRef) || text.size() == kRef.size()) return std::nullopt;
  return std::string(text.substr(kRef.size()));
}

// Whether some process has `path` open: a git command of the session's (a
// background job's) still holding its lock.
bool held_open(const fs::path& path) {
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == path) return true;
    }
  }
  return false;
}

// Removes the worktree's index.lock when no process holds it: a git command
// killed while it held the lock leaves it for good, and every later `git add`
// of the session fails.
asio::awaitable<void> clear_stale_index_lock(fs::path main, fs::path worktree) {
  auto work = [lock = admin_dir(main, worktree) / "index.lock"] {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock, ec)) || held_open(lock)) return false;
    return fs::remove(lock, ec);
  };
  if (co_await runtime::run_blocking(std::move(work))) {
    log::warn(kTarget, "removed a stale index.lock of the session worktree", {{"worktree", worktree.native()}});
  }
}

// Removes a worktree that `git worktree add` never finished, its admin folder,
// and the branch that add made when it holds no commit of its own, so the
// next add makes it again under the same name.
asio::awaitable<void> discard_unfinished(fs::path main, fs::path worktree, std::string project_id,
                                         std::string session_id) {
  const fs::path admin = admin_dir(main, worktree);
  const std::optional<std::string> branch = admin_branch(admin);
  log::warn(kTarget, "session worktree was never finished; removing and recreating",
            {{"project_id", project_id}, {"session_id", session_id}, {"worktree", worktree.native()}});
  co_await remove_tree(worktree);
  co_await remove_tree(admin);
  co_await prune(main);
  if (!branch) co_return;
  std::vector<std::string> tip = {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + *branch};
  std::vector<std::string> base = {"rev-parse", "HEAD"};
  auto tip_commit = co_await git_text(main, std::move(tip));
  auto base_commit = co_await git_text(main, std::move(base));
  if (tip_commit && base_commit && *tip_commit == *base_commit) {
    std::vector<std::string> del = {"branch", "-D", "--end-of-options", *branch};
    (void)co_await git_ok(main, std::move(del));
  }
}

// Moves an unusable worktree out of the way without losing what it holds:
// an empty folder goes; any other is renamed to .tolvo/set-aside/ in the
// project. Where it went (none for an empty folder); fails, leaving it in
// place, when it cannot be moved.
asio::awaitable<Result<std::optional<fs::path>>> set_aside(fs::path main, fs::path worktree, std::string project_id, std::string session_id) {
  auto work = [main, worktree, session_id]() -> Result<std::optional<fs::path>> {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(worktree, ec)) && fs::is_empty(worktree, ec) && !ec) {
      log::warn(kTarget, "stale or empty session worktree path; removing and recreating",
                {{"session_id", session_id}, {"worktree", worktree.native()}});
      fs::remove(worktree, ec);
      return std::optional<fs::path>();
    }
    const fs::path aside_dir = main / ".tolvo" / "set-aside";
    fs::create_directories(aside_dir, ec);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const fs::path to = aside_dir / fmt::format("{}-{}", session_id, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    fs::rename(worktree, to, ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("move '{}' aside to '{}'", worktree.native(), to.native())));
    return std::optional<fs::path>(to);
  };
  Result<std::optional<fs::path>> moved = co_await runtime::run_blocking(std::move(work));
  if (!moved) {
    co_return fail(std::move(moved.error())
                       .context(fmt::format("session worktree at '{}' is not a usable git checkout and was left "
                                            "as it is",
                                            worktree.native())));
  }
  if (*moved) {
    log::warn(kTarget, "session worktree is not a usable git checkout; moved aside with its files and recreating",
              {{"project_id", project_id},
               {"session_id", session_id},
               {"worktree", worktree.native()},
               {"moved_to", (*moved)->native()}});
  }
  co_return std::move(*moved);
}

Status make_parent(const fs::path& worktree) {
  std::error_code ec;
  fs::create_directories(worktree.has_parent_path() ? worktree.parent_path() : fs::path("."), ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("create worktrees dir"));
  return Status{};
}

// The checked-out branch, else `fallback` (also for a detached HEAD, which
// names no branch to register).
asio::awaitable<std::string> head_branch_or(const fs::path& worktree, std::string fallback) {
  std::vector<std::string> args = {"rev-parse", "--abbrev-ref", "HEAD"};
  auto b = co_await git_text(worktree, std::move(args));
  co_return b && !b->empty() && *b != "HEAD" ? *b : fallback;
}

asio::awaitable<Result<std::string>> head_commit(const fs::path& dir) {
  std::vector<std::string> args = {"rev-parse", "HEAD"};
  co_return co_await git_text(dir, std::move(args));
}

// Fetches `branch` from origin into refs/remotes/origin/, with the
// installation token of `auth_url` when one is given; a failed fetch leaves
// the refs as they were.
asio::awaitable<void> fetch_branch(const fs::path& main, const std::string& branch,
                                   const std::optional<std::string>& auth_url) {
  const std::string refspec = "refs/heads/" + branch + ":refs/remotes/origin/" + branch;
  const std::string url = auth_url ? trimmed(*auth_url) : "";
  if (!url.empty()) {
    if (auto auth = remote::parse_installation_auth_url(url)) {
      std::vector<std::string> set_url = {"remote", "set-url", "origin", auth->plain_url};
      (void)co_await git_ok(main, std::move(set_url));
      std::vector<std::string> fetch = {"fetch", "--end-of-options", "origin", refspec};
      (void)co_await git_cmd::run_git_auth(main, auth->token, std::move(fetch));
    }
  } else {
    std::vector<std::string> fetch = {"fetch", "--end-of-options", "origin", refspec};
    (void)co_await git_ok(main, std::move(fetch));
  }
}

// Makes the local `branch` from origin's: moved forward to it when both
// exist (never dropping commits origin lacks), created tracking it when only
// origin has it. Fails when neither has it.
asio::awaitable<Status> make_local_branch(const fs::path& main, const std::string& branch,
                                          const std::string& project_id, const std::string& session_id) {
  const bool remote_exists = co_await ref_exists(main, "refs/remotes/origin/" + branch);
  const bool local_exists = co_await ref_exists(main, "refs/heads/" + branch);
  if (remote_exists && local_exists) {
    std::vector<std::string> ancestor = {"merge-base", "--is-ancestor", "--end-of-options", "refs/heads/" + branch,
                                         "refs/remotes/origin/" + branch};
    std::vector<std::string> local_tip = {"rev-parse", "refs/heads/" + branch};
    std::vector<std::string> remote_tip = {"rev-parse", "refs/remotes/origin/" + branch};
    auto local_commit = co_await git_text(main, std::move(local_tip));
    auto remote_commit = co_await git_text(main, std::move(remote_tip));
    if (local_commit && remote_commit && *local_commit == *remote_commit) {
      // Already there.
    } else if (co_await git_ok(main, std::move(ancestor))) {
      std::vector<std::string> move = {"branch", "-f", "--end-of-options", branch, "origin/" + branch};
      if (Status s = co_await git_cmd::run_git(main, std::move(move)); !s) {
        co_return fail(std::move(s.error()).context(
            fmt::format("reset local branch '{}' to origin/{}", branch, branch)));
      }
    } else {
      log::warn(kTarget, "local branch has commits origin lacks; keeping it",
                {{"project_id", project_id}, {"session_id", session_id}, {"branch", branch}});
    }
  } else if (remote_exists) {
    std::vector<std::string> track = {"branch", "--track", "--end-of-options", branch, "origin/" + branch};
    if (Status first = co_await git_cmd::run_git(main, std::move(track)); !first) {
      std::vector<std::string> plain = {"branch", "--end-of-options", branch, "origin/" + branch};
      if (Status second = co_await git_cmd::run_git(main, std::move(plain)); !second) {
        co_return fail(std::move(second.error())
                           .context(fmt::format("create local branch '{}' from origin/{}: {}", branch, branch,
                                                first.error().chain())));
      }
    }
  } else if (!local_exists) {
    co_return fail(fmt::format("branch '{}' not found on origin or locally", branch));
  }
  co_return Status{};
}

// Checks `branch` out in a new worktree at `worktree`.
asio::awaitable<Status> add_branch_worktree(const fs::path& main, const fs::path& worktree, const std::string& branch,
                                            const std::string& session_id) {
  std::vector<std::string> add = {"worktree", "add", utf8::lossy(worktree.native()), branch};
  if (Status s = co_await git_cmd::run_git(main, std::move(add)); !s) {
    if (utf8::ascii_lower(s.error().chain()).find("already checked out") != std::string::npos) {
      co_return fail(fmt::format("branch '{}' is already checked out in another worktree", branch));
    }
    co_return fail(std::move(s.error())
                       .context(fmt::format("git worktree add failed for branch '{}' session '{}'", branch, session_id)));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::string>> resolve_base_commit_sha(fs::path main, std::string base_branch) {
  base_branch = trimmed(base_branch);
  if (!base_branch.empty()) {
    for (std::string rev : {"origin/" + base_branch, base_branch}) {
      std::vector<std::string> args = {"rev-parse", "--end-of-options", std::move(rev)};
      if (auto c = co_await git_text(main, std::move(args))) co_return *c;
    }
  }
  co_return co_await head_commit(main);
}

asio::awaitable<Result<SessionWorktree>> GitProjectFs::init_session_worktree(std::string project_id,
                                                                             std::string session_id,
                                                                             std::optional<std::string> slug_source,
                                                                             std::optional<std::string> branch_arg) const {
  project_id = trimmed(project_id);
  session_id = trimmed(session_id);
  if (Status s = check_ids({project_id, session_id}); !s) co_return fail(std::move(s.error()));
  const fs::path main = project_main_dir(project_id);
  const fs::path worktree = session_worktree_dir(project_id, session_id);
  std::string branch = branch_arg ? trimmed(*branch_arg) : "";
  if (branch.empty()) branch = session_branch_name_with_slug(session_id, slug_source ? *slug_source : "work");
  if (Status s = check_branch(branch); !s) co_return fail(std::move(s.error()));
  if (Status s = co_await remote::ensure_main_git_repo(main); !s) co_return fail(std::move(s.error()));
  (void)remote::ensure_tolvo_git_exclude(main);

  // Whether the session had a tree, whose branch the new one continues.
  bool recreating = true;
  std::optional<fs::path> aside;
  if (unfinished(main, worktree)) {
    co_await discard_unfinished(main, worktree, project_id, session_id);
  } else if (path_exists(worktree)) {
    if (co_await remote::assert_worktree_ready(worktree)) {
      co_await clear_stale_index_lock(main, worktree);
      std::string current = co_await head_branch_or(worktree, branch);
      auto base = co_await head_commit(main);
      if (!base) co_return fail(std::move(base.error()));
      co_return SessionWorktree{worktree, std::move(current), std::move(*base), std::nullopt};
    }
    auto moved = co_await set_aside(main, worktree, project_id, session_id);
    if (!moved) co_return fail(std::move(moved.error()));
    aside = std::move(*moved);
  } else {
    recreating = false;
  }
  co_await prune(main);
  if (Status s = make_parent(worktree); !s) co_return fail(std::move(s.error()));

  const std::string stem = branch;
  const bool keep_stem = recreating && co_await ref_exists(main, "refs/heads/" + stem) &&
                         !co_await checked_out(main, stem);
  for (int i = 0; i < 20 && !keep_stem; ++i) {
    const std::string candidate = i == 0 ? stem : fmt::format("{}-{}", stem, i);
    if (!co_await ref_exists(main, "refs/heads/" + candidate)) {
      branch = candidate;
      break;
    }
    if (i == 19) branch = stem + "-" + short_session_id(session_id);
  }

  const std::string wt_text = utf8::lossy(worktree.native());
  const bool had_branch = co_await ref_exists(main, "refs/heads/" + branch);
  std::vector<std::string> add = had_branch ? std::vector<std::string>{"worktree", "add", wt_text, branch}
                                            : std::vector<std::string>{"worktree", "add", "-b", branch, wt_text};
  if (Status first = co_await git_cmd::run_git(main, std::move(add)); !first) {
    co_await remove_tree(worktree);
    co_await prune(main);
    // Only a branch this call made may go; an existing one holds someone's work.
    if (!had_branch) {
      std::vector<std::string> del = {"branch", "-D", "--end-of-options", branch};
      (void)co_await git_ok(main, std::move(del));
    }
    std::vector<std::string> retry = had_branch ? std::vector<std::string>{"worktree", "add", wt_text, branch}
                                                : std::vector<std::string>{"worktree", "add", "-b", branch, wt_text};
    if (Status second = co_await git_cmd::run_git(main, std::move(retry)); !second) {
      co_return fail(std::move(second.error())
                         .context(fmt::format("git worktree add failed for session '{}' in main '{}': {}", session_id,
                                              main.native(), first.error().chain())));
    }
  }
  if (Status s = co_await remote::assert_worktree_ready(worktree); !s) {
    co_return fail(std::move(s.error())
                       .context(fmt::format("session worktree not ready after create at '{}' (main '{}')",
                                            worktree.native(), main.native())));
  }
  auto base = co_await head_commit(main);
  if (!base) co_return fail(std::move(base.error()));
  co_return SessionWorktree{worktree, branch, std::move(*base), std::move(aside)};
}

asio::awaitable<Result<RefWorktree>> GitProjectFs::init_session_worktree_from_ref(
    std::string project_id, std::string session_id, std::string branch, std::string base_branch,
    std::optional<std::string> auth_url) const {
  project_id = trimmed(project_id);
  session_id = trimmed(session_id);
  branch = trimmed(branch);
  if (project_id.empty() || session_id.empty() || branch.empty()) {
    co_return fail("project_id, session_id, and branch are required for checkout");
  }
  if (Status s = check_ids({project_id, session_id}); !s) co_return fail(std::move(s.error()));
  if (Status s = check_branch(branch); !s) co_return fail(std::move(s.error()));
  const fs::path main = project_main_dir(project_id);
  const fs::path worktree = session_worktree_dir(project_id, session_id);
  if (Status s = co_await remote::ensure_main_git_repo(main); !s) co_return fail(std::move(s.error()));
  (void)remote::ensure_tolvo_git_exclude(main);

  std::optional<fs::path> aside;
  if (unfinished(main, worktree)) {
    co_await discard_unfinished(main, worktree, project_id, session_id);
  } else if (path_exists(worktree)) {
    if (co_await remote::assert_worktree_ready(worktree)) {
      co_await clear_stale_index_lock(main, worktree);
      std::string current = co_await head_branch_or(worktree, branch);
      auto base = co_await resolve_base_commit_sha(main, base_branch);
      if (!base) co_return fail(std::move(base.error()));
      auto head = co_await head_commit(worktree);
      co_return RefWorktree{worktree, std::move(current), std::move(*base), head ? *head : "", std::nullopt};
    }
    auto moved = co_await set_aside(main, worktree, project_id, session_id);
    if (!moved) co_return fail(std::move(moved.error()));
    aside = std::move(*moved);
  }
  co_await prune(main);
  if (Status s = make_parent(worktree); !s) co_return fail(std::move(s.error()));

  co_await fetch_branch(main, branch, auth_url);
  if (Status s = co_await make_local_branch(main, branch, project_id, session_id); !s) {
    co_return fail(std::move(s.error()));
  }
  if (Status s = co_await add_branch_worktree(main, worktree, branch, session_id); !s) {
    co_return fail(std::move(s.error()));
  }
  if (Status s = co_await remote::assert_worktree_ready(worktree); !s) {
    co_return fail(std::move(s.error())
                       .context(fmt::format("session worktree not ready after checkout at '{}' (main '{}')",
                                            worktree.native(), main.native())));
  }
  auto base = co_await resolve_base_commit_sha(main, base_branch);
  if (!base) co_return fail(std::move(base.error()));
  auto head = co_await head_commit(worktree);
  co_return RefWorktree{worktree, branch, std::move(*base), head ? *head : "", std::move(aside)};
}

asio::awaitable<Result<ReadOnlyWorktree>> GitProjectFs::init_read_only_worktree(std::string project_id,
                                                                               std::string session_id) const {
  project_id = trimmed(project_id);
  session_id = trimmed(session_id);
  if (Status s = check_ids({project_id, session_id}); !s) co_return fail(std::move(s.error()));
  const fs::path main = project_main_dir(project_id);
  const fs::path worktree = session_worktree_dir(project_id, session_id);
  if (Status s = co_await remote::ensure_main_git_repo(main); !s) co_return fail(std::move(s.error()));
  (void)remote::ensure_tolvo_git_exclude(main);
  if (path_exists(worktree)) co_await remove_tree(worktree);
  co_await prune(main);
  if (Status s = make_parent(worktree); !s) co_return fail(std::move(s.error()));
  std::vector<std::string> add = {"worktree", "add", "--detach", utf8::lossy(worktree.native()), "HEAD"};
  if (Status s = co_await git_cmd::run_git(main, std::move(add)); !s) {
    co_return fail(std::move(s.error())
                       .context(fmt::format("git worktree add --detach for read-only session '{}'", session_id)));
  }
  if (Status s = co_await remote::assert_worktree_ready(worktree); !s) co_return fail(std::move(s.error()));
  auto head = co_await head_commit(main);
  if (!head) co_return fail(std::move(head.error()));
  co_return ReadOnlyWorktree{worktree, std::move(*head)};
}

asio::awaitable<Result<AttachedWorktree>> GitProjectFs::attach_session_worktree(
    std::string project_id, std::string session_id, std::string reuse_session_id,
    std::optional<std::string> preferred_branch, std::optional<std::string> auth_url) const {
  project_id = trimmed(project_id);
  session_id = trimmed(session_id);
  reuse_session_id = trimmed(reuse_session_id);
  if (project_id.empty() || session_id.empty() || reuse_session_id.empty()) {
    co_return fail("project_id, session_id, and reuse_session_id are required");
  }
  if (Status s = check_ids({project_id, session_id, reuse_session_id}); !s) co_return fail(std::move(s.error()));
  const fs::path main = project_main_dir(project_id);
  if (Status s = co_await remote::ensure_main_git_repo(main); !s) co_return fail(std::move(s.error()));
  (void)remote::ensure_tolvo_git_exclude(main);
  const fs::path worktree = session_worktree_dir(project_id, reuse_session_id);

  if (unfinished(main, worktree)) {
    co_await discard_unfinished(main, worktree, project_id, reuse_session_id);
  } else if (co_await remote::assert_worktree_ready(worktree)) {
    co_await clear_stale_index_lock(main, worktree);
    std::string current = co_await head_branch_or(worktree, session_branch_name_with_slug(reuse_session_id, "work"));
    auto head = co_await head_commit(worktree);
    if (!head) co_return fail(std::move(head.error()));
    co_return AttachedWorktree{worktree, std::move(current), std::move(*head), std::nullopt};
  }
  const std::string preferred = preferred_branch ? trimmed(*preferred_branch) : "";
  log::warn(kTarget, "reuse worktree missing or not ready; recreating",
            {{"project_id", project_id},
             {"session_id", session_id},
             {"reuse_session_id", reuse_session_id},
             {"worktree", worktree.native()},
             {"preferred_branch", preferred}});
  std::optional<fs::path> aside;
  if (path_exists(worktree)) {
    auto moved = co_await set_aside(main, worktree, project_id, reuse_session_id);
    if (!moved) co_return fail(std::move(moved.error()));
    aside = std::move(*moved);
  }
  co_await prune(main);

  std::optional<std::string> rebuild_branch;
  if (!preferred.empty()) {
    auto from_ref = co_await init_session_worktree_from_ref(project_id, reuse_session_id, preferred, "", auth_url);
    if (from_ref) {
      co_return AttachedWorktree{from_ref->worktree, from_ref->branch, from_ref->head_commit, std::move(aside)};
    }
    if (!preferred.starts_with("tolvo/")) {
      co_return fail(std::move(from_ref.error())
                         .context(fmt::format("recreate reuse worktree for session '{}' on branch '{}'",
                                              reuse_session_id, preferred)));
    }
    log::warn(kTarget, "stored tolvo/ branch not attachable; creating worktree from main",
              {{"project_id", project_id},
               {"reuse_session_id", reuse_session_id},
               {"branch", preferred},
               {"error", from_ref.error().chain()}});
    rebuild_branch = preferred;
  }
  auto made = co_await init_session_worktree(project_id, reuse_session_id, std::nullopt, rebuild_branch);
  if (!made) {
    co_return fail(std::move(made.error())
                       .context(fmt::format("recreate reuse worktree for session '{}' from main", reuse_session_id)));
  }
  auto head = co_await head_commit(made->worktree);
  co_return AttachedWorktree{made->worktree, made->branch, head ? *head : made->base_commit, std::move(aside)};
}

}  // namespace tolvo::git_project_fs
