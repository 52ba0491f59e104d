/*
 * Keeps regular session copies in step with their project's main folder, and guards project files
 * and clone records with locks. ensure_session_files shows the whole path: it checks the prompt's
 * references, and if some are missing it takes the project lock, pulls the store into main,
 * refreshes the session copy and checks again. refresh_session reads the baseline through
 * get_session_state_map, runs the blocking tree refresh and stores the returned map with
 * replace_session_state, so the next refresh compares against what this one left.
 * sync_main_from_store and refresh_session take no lock themselves; the caller must already hold
 * project_lock. The clone-completion records have a separate lock, shared by all projects.
 */
#include "src/project_fs/project_fs.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/runtime/blocking.h"
#include "src/git_project_fs/remote.h"
#include "src/manager/client.h"
#include "src/project_fs/layout.h"
#include "src/project_fs/refresh.h"
#include "src/paths/scoping.h"
#include "src/project_fs/session_gc.h"
#include "src/project_fs/store_pull.h"
#include "src/project_fs/sync.h"
#include "src/project_fs/walk.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // The separator depends on what has been gathered so far, so the first item gets none: {"a",
  // "b"} gives "a, b" and an empty list gives "".
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// git_ is built from dirs_, not from the parameter, which has been moved from by then. This relies
// on dirs_ being declared before git_ in the class, since members are initialised in declaration
// order.
ProjectFs::ProjectFs(std::shared_ptr<manager::WorkspaceManagerClient> client, paths::UserDirs dirs)
    : client_(std::move(client)),
      dirs_(std::move(dirs)),
      git_(dirs_.workspace_root),
      project_locks_(std::make_shared<ProjectLocks>()),
      clone_completions_lock_(std::make_shared<runtime::AsyncMutex>()),
      hash_cache_(std::make_shared<HashCache>()) {}

asio::awaitable<ProjectLockGuard> ProjectFs::project_lock(std::string project_id) {
  log::debug(kTarget, "waiting for project filesystem lock", {{"project_id", project_id}});
  std::shared_ptr<runtime::AsyncMutex> mutex;
  {
    // The map's mutex is released at the end of this block, before the wait for the project's own
    // mutex. Holding it across that wait would make one busy project stall lock requests for all
    // the others.
    runtime::AsyncMutex::Guard map_guard = co_await project_locks_->mu.lock();
    std::shared_ptr<runtime::AsyncMutex>& slot = project_locks_->by_project[project_id];
    // operator[] leaves a null pointer for an id seen for the first time; it is filled while the
    // map is still locked, so two first callers cannot create two mutexes for one project.
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    // Copied out because the slot is a reference into the map, which may only be used under the
    // map's mutex.
    mutex = slot;
  }
  runtime::AsyncMutex::Guard guard = co_await mutex->lock();
  log::debug(kTarget, "acquired project filesystem lock", {{"project_id", project_id}});
  // The guard is the second member and so is destroyed first: the lock is released while the mutex
  // is still alive.
  co_return ProjectLockGuard{std::move(mutex), std::move(guard)};
}

// Hands the pull the same hash cache that refresh_session uses. The caller's project lock keeps a
// refresh from reading main while the pull is changing it.
asio::awaitable<Status> ProjectFs::sync_main_from_store(std::string project_id, fs::path main_dir) {
  co_return co_await sync::pull_main_from_store(*client_, hash_cache_, std::move(project_id), std::move(main_dir));
}

asio::awaitable<Result<sync::HashMap>> ProjectFs::get_session_state_map(std::string project_id,
                                                                        std::string session_id) {
  // Worked out before the ids are moved into the client call below.
  fs::path path = sync::session_base_path(main_dir_of(dirs_.workspace_root, project_id), session_id);
  auto loaded = co_await sync::load_hash_map(std::move(path));
  if (!loaded) co_return fail(std::move(loaded.error()));
  // The outer result tells whether loading failed, the inner value whether there was a baseline at
  // all. A load error is returned and does not fall through to the workspace manager.
  if (*loaded) co_return std::move(**loaded);
  auto state = co_await client_->get_session_file_state(std::move(session_id), std::move(project_id));
  if (!state) co_return fail(std::move(state.error()).context("get session file state"));
  sync::HashMap map;
  // If a path occurs twice in the reply, the later entry wins. The map is only returned, not
  // saved; refresh_session writes a baseline file once its refresh succeeds.
  for (const proto::SessionFileStateEntry& e : state->entries()) map[e.path()] = e.base_hash();
  co_return map;
}

asio::awaitable<Status> ProjectFs::replace_session_state(std::string project_id, std::string session_id,
                                                         sync::HashMap baseline) {
  fs::path path = sync::session_base_path(main_dir_of(dirs_.workspace_root, project_id), session_id);
  Status saved = co_await sync::save_hash_map(std::move(path), std::move(baseline));
  if (!saved) co_return fail(std::move(saved.error()).context("save session file-state baseline"));
  co_return Status{};
}

asio::awaitable<Status> ProjectFs::refresh_session(std::string project_id, std::string session_id, fs::path main_dir,
                                                   fs::path session_dir, bool use_baseline) {
  // No baseline and an empty one mean different things to the tree refresh. Without one the
  // session becomes a mirror of main; with an empty one the files already in the session count as
  // its own creations and are kept.
  std::optional<sync::HashMap> baseline;
  if (use_baseline) {
    auto b = co_await get_session_state_map(project_id, session_id);
    if (!b) co_return fail(std::move(b.error()));
    baseline = std::move(*b);
  }
  // The work owns its paths, its baseline and a share of the hash cache, so it refers to nothing
  // in this coroutine's frame while it runs on the blocking pool.
  auto work = [main_dir = std::move(main_dir), session_dir = std::move(session_dir), baseline = std::move(baseline),
               cache = hash_cache_] { return sync::refresh_session_tree_blocking(main_dir, session_dir, baseline, cache); };
  Result<sync::HashMap> next = co_await runtime::run_blocking(std::move(work));
  if (!next) co_return fail(std::move(next.error()));
  // Read now because the map is moved away in the next statement.
  const size_t tracked = next->size();
  // Saved only after the tree refresh has succeeded; when that fails, the earlier baseline stays
  // in place.
  if (Status s = co_await replace_session_state(project_id, session_id, std::move(*next)); !s) co_return s;
  log::debug(kTarget, "refreshed session directory from main",
             {{"project_id", project_id}, {"session_id", session_id}, {"tracked_files", tracked}});
  co_return Status{};
}

asio::awaitable<Status> ProjectFs::assert_session_ready(SessionFsContext ctx) {
  if (ctx.file_system_type == "git") {
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined gives false and is
    // reported as missing too.
    if (!fs::is_directory(ctx.session_dir, ec)) {
      co_return fail(fmt::format("session working directory missing at '{}'", ctx.session_dir.native()));
    }
    if (Status s = co_await git_project_fs::remote::assert_worktree_ready(ctx.session_dir); !s) {
      co_return fail(std::move(s.error()).context("git session worktree not ready"));
    }
    // The number is only logged, so an empty worktree passes here, but a failure to count still
    // fails the check.
    auto count = git_project_fs::remote::count_visible_dir_entries(ctx.session_dir);
    if (!count) co_return fail(std::move(count.error()));
    log::info(kTarget, "session filesystem ready (git worktree)",
              {{"project_id", ctx.project_id},
               {"session_id", ctx.session_id},
               {"session_dir", ctx.session_dir.native()},
               {"visible_entries", *count},
               {"branch", ctx.branch.value_or("")}});
    co_return Status{};
  }
  // The regular road walks two directory trees, so it runs as blocking work on its own copy of the
  // context.
  auto check = [ctx]() -> Status {
    std::error_code ec;
    if (!fs::is_directory(ctx.session_dir, ec)) {
      return fail(fmt::format("session working directory missing at '{}'", ctx.session_dir.native()));
    }
    auto main_count = walk::count_visible_entries(ctx.main_dir);
    if (!main_count) return fail(std::move(main_count.error()));
    auto session_count = walk::count_visible_entries(ctx.session_dir);
    if (!session_count) return fail(std::move(session_count.error()));
    // An empty copy is an error only when main has something to copy. Main 12 and session 0 fails;
    // 0 and 0 passes, as for a new project; 12 and 3 passes too, since the session may have
    // deleted files.
    if (*session_count == 0 && *main_count > 0) {
      return fail(fmt::format(
          "session clone at '{}' is empty but main at '{}' has {} entries; workspace is not ready for the agent",
          ctx.session_dir.native(), ctx.main_dir.native(), *main_count));
    }
    log::info(kTarget, "session filesystem ready (regular)",
              {{"project_id", ctx.project_id},
               {"session_id", ctx.session_id},
               {"session_dir", ctx.session_dir.native()},
               {"visible_entries", *session_count}});
    return {};
  };
  co_return co_await runtime::run_blocking(std::move(check));
}

asio::awaitable<std::vector<std::string>> missing_paths_under(fs::path root, std::vector<std::string> refs,
                                                              paths::UserDirs dirs) {
  auto work = [root = std::move(root), refs = std::move(refs), dirs = std::move(dirs)] {
    std::vector<std::string> missing;
    for (const std::string& ref : refs) {
      auto resolved = paths::scoping::normalize_scoped_path(root, ref, dirs);
      struct stat st {};
      // The order matters: the path may be read only once it has resolved, and st only once stat
      // has succeeded. stat follows links, so a dangling link counts as missing, and so does
      // anything that is neither a regular file nor a folder, such as a socket.
      if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // The reference goes back as the caller wrote it, not in its resolved form, so error
        // messages show the prompt's own text.
        missing.push_back(ref);
      }
    }
    return missing;
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

asio::awaitable<std::vector<std::string>> missing_session_paths(SessionFsContext ctx, std::vector<std::string> refs,
                                                                paths::UserDirs dirs) {
  co_return co_await missing_paths_under(std::move(ctx.session_dir), std::move(refs), std::move(dirs));
}

asio::awaitable<Status> ProjectFs::ensure_session_files(SessionFsContext ctx, std::vector<std::string> refs) {
  // Checked before taking the lock, so a prompt whose files are all present never waits for other
  // work on the project. ctx and refs are passed as copies because the second check needs them
  // again.
  std::vector<std::string> missing = co_await missing_session_paths(ctx, refs, dirs_);
  if (missing.empty()) {
    log::debug(kTarget, "all prompt file refs present in session working directory",
               {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"checked", refs.size()}});
    co_return Status{};
  }
  // A git session's files come from its worktree and not from the store, so the re-sync below has
  // nothing to offer it.
  if (ctx.file_system_type == "git") {
    co_return fail(fmt::format("attachment file(s) not available in session working directory: {}", joined(missing)));
  }
  log::info(kTarget, "prompt file refs missing from session dir; re-syncing main and session",
            {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"missing", joined(missing)}});
  // Held until the method returns, so the pull, the refresh and the second check run without
  // another lock holder changing the trees between them.
  ProjectLockGuard lock = co_await project_lock(ctx.project_id);
  if (Status s = co_await sync_main_from_store(ctx.project_id, ctx.main_dir); !s) co_return s;
  // The baseline is used, so the session's own edits survive. A file the session itself deleted is
  // therefore not brought back, and a reference to it still fails the check below.
  if (Status s = co_await refresh_session(ctx.project_id, ctx.session_id, ctx.main_dir, ctx.session_dir, true); !s) {
    co_return s;
  }
  // Checks all the references again, not just the missing ones, because the refresh can also
  // remove files that main no longer has.
  std::vector<std::string> still = co_await missing_session_paths(ctx, refs, dirs_);
  if (!still.empty()) {
    co_return fail(
        fmt::format("attachment file(s) not available in session working directory after sync: {}", joined(still)));
  }
  log::info(kTarget, "prompt file refs recovered into session working directory",
            {{"project_id", ctx.project_id}, {"session_id", ctx.session_id}, {"recovered", missing.size()}});
  co_return Status{};
}

asio::awaitable<Status> ProjectFs::record_session_clone_completed(std::string project_id, std::string session_id,
                                                                  std::chrono::system_clock::time_point completed_at) {
  // Covers the load, the change and the save. Without it two sessions finishing together could
  // load the same store, and the later save would drop the other's entry.
  runtime::AsyncMutex::Guard lock = co_await clone_completions_lock_->lock();
  fs::path path = clone_completions_path(dirs_.workspace_root);
  auto store = co_await session_gc::load_session_clone_completions(path);
  // Returning here also keeps a store that could not be read or parsed from being overwritten with
  // a nearly empty one.
  if (!store) co_return fail(std::move(store.error()));
  session_gc::upsert_completion_entry(*store, project_id, session_id, session_gc::system_time_to_unix(completed_at));
  co_return co_await session_gc::save_session_clone_completions(std::move(path), std::move(*store));
}

asio::awaitable<Status> ProjectFs::clear_session_clone_completion(std::string project_id, std::string session_id) {
  runtime::AsyncMutex::Guard lock = co_await clone_completions_lock_->lock();
  fs::path path = clone_completions_path(dirs_.workspace_root);
  auto store = co_await session_gc::load_session_clone_completions(path);
  if (!store) co_return fail(std::move(store.error()));
  // Nothing matched, so the file is left unwritten and the call still succeeds; clearing twice
  // does no harm.
  if (!session_gc::remove_completion_entry(*store, project_id, session_id)) co_return Status{};
  co_return co_await session_gc::save_session_clone_completions(std::move(path), std::move(*store));
}

}  // namespace tolvo::project_fs
