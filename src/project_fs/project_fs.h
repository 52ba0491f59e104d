// ProjectFs: the one project file service of the process. It owns the trees
// under the workspace root: the main folders of projects, the session working
// copies and worktrees, and the state beside them. The agent runner builds it
// once and keeps it for the life of the process.
//
// A run on a regular project: init_session (the main folder pulled from the
// store, the session copy made or refreshed), ensure_session_files and
// assert_session_ready, the run, then finalize_session (the copy merged into
// main, uploaded, and refreshed from main), or discard_session for a
// read-only copy. Everything that touches a regular project's main folder
// runs under that project's lock.
//
// Thread safety: the fields are fixed at construction; the locks and the
// hash cache are shared state behind their own mutexes. Every method may be
// called from any task, any number at once; the caller keeps the service
// alive while it awaits.
#ifndef TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_
#define TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/mutex.h"
#include "src/git_project_fs/git_project_fs.h"
#include "src/paths/paths.h"
#include "src/project_fs/file_conflicts.h"
#include "src/project_fs/hash_tree.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::project_fs {

// The per-project locks; an entry is made on first use and never removed.
struct ProjectLocks {
  runtime::AsyncMutex mu;  // held only to look up or insert an entry
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> by_project;
};

// An owned hold of one project's lock: it keeps the mutex alive, may be moved
// between tasks, and releases the lock when destroyed.
struct ProjectLockGuard {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  runtime::AsyncMutex::Guard guard;
};

// What session set-up returns; the runner keeps it for the whole run.
struct SessionFsContext {
  std::string project_id;        // trimmed
  std::string session_id;        // trimmed
  std::string file_system_type;  // "regular" or "git"
  std::filesystem::path main_dir;
  std::filesystem::path session_dir;  // the agent's working directory
  std::optional<std::string> branch;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> worktree_session_id;
  // Where this set-up moved the session's earlier worktree, which was no
  // usable git checkout, with its files.
  std::optional<std::string> worktree_set_aside_to;
  bool clone_initialized = false;  // this set-up made the session folder
};

struct InitSessionArgs {
  std::string project_id;
  std::string session_id;
  std::optional<std::string> file_system_type;  // "git", another kind, or undecided
  std::optional<std::string> reuse_session_id;
  std::optional<std::string> branch_hint;
  bool read_only = false;
};

struct FinalizeSessionResult {
  std::vector<FileConflictInfo> conflicts;
  std::optional<std::string> head_commit_sha;
  std::int32_t changed_files_count = 0;
  // A git session's finalisation: whether the workspace manager took
  // GitSessionFinalize (after the call path's retries). When not, the next
  // turn's finalisation sends it again.
  bool manager_told = true;
};

class ProjectFs {
 public:
  // The service on `client` over the host's folders `dirs` (the projects
  // live under dirs.workspace_root; message paths are scoped against them),
  // no locks taken, an empty hash cache. Touches no file.
  ProjectFs(std::shared_ptr<manager::WorkspaceManagerClient> client, paths::UserDirs dirs);

  const std::shared_ptr<manager::WorkspaceManagerClient>& client() const { return client_; }
  const std::filesystem::path& workspace_root() const { return dirs_.workspace_root; }
  const paths::UserDirs& dirs() const { return dirs_; }
  const git_project_fs::GitProjectFs& git() const { return git_; }
  const std::shared_ptr<ProjectLocks>& project_locks() const { return project_locks_; }
  const std::shared_ptr<runtime::AsyncMutex>& clone_completions_lock() const { return clone_completions_lock_; }
  const std::shared_ptr<HashCache>& hash_cache() const { return hash_cache_; }

  // Waits for the lock of `project_id` (exactly as given) and holds it.
  boost::asio::awaitable<ProjectLockGuard> project_lock(std::string project_id);

  // Makes the session's working copy ready and describes it. Regular
  // projects: the main folder pulled from the store, the session folder
  // copied from it on the first run and refreshed on later ones (the
  // session's own changes kept), all under the project lock. Git-backed
  // projects: the main clone made or refreshed, and a worktree on the
  // session's own branch (detached for read-only sessions, the earlier
  // session's for a continued one), registered with the workspace manager.
  boost::asio::awaitable<Result<SessionFsContext>> init_session(InitSessionArgs args);

  // The branch the workspace manager remembers for the session (the
  // "__lookup_branch__" probe); nothing on any failure.
  boost::asio::awaitable<std::optional<std::string>> lookup_preferred_git_branch(std::string project_id,
                                                                                 std::string session_id);

  // Pulls the store into `main_dir`; the caller holds the project lock.
  boost::asio::awaitable<Status> sync_main_from_store(std::string project_id, std::filesystem::path main_dir);

  // Refreshes the session copy from main, keeping the session's changes when
  // `use_baseline`, else mirroring main; saves the new baseline. The caller
  // holds the project lock.
  boost::asio::awaitable<Status> refresh_session(std::string project_id, std::string session_id,
                                                 std::filesystem::path main_dir, std::filesystem::path session_dir,
                                                 bool use_baseline);

  // Fails when the working directory is missing, or a regular copy is empty
  // while main is not.
  boost::asio::awaitable<Status> assert_session_ready(SessionFsContext ctx);

  // Fails naming the prompt's file references still missing from the
  // working directory, after one re-sync under the lock for a regular session.
  boost::asio::awaitable<Status> ensure_session_files(SessionFsContext ctx, std::vector<std::string> refs);

  // The session's baseline file, or the workspace manager's record of the
  // session's file state when there is no file.
  boost::asio::awaitable<Result<sync::HashMap>> get_session_state_map(std::string project_id, std::string session_id);
  boost::asio::awaitable<Status> replace_session_state(std::string project_id, std::string session_id,
                                                       sync::HashMap baseline);

  // Carries the run's changes back: for a regular project the merge into
  // main, the upload, the refresh, then the clone-completion record; for a
  // git session the branch's head commit and changed-file count, reported
  // with GitSessionFinalize (whose failure is only logged).
  boost::asio::awaitable<Result<FinalizeSessionResult>> finalize_session(SessionFsContext ctx);
  boost::asio::awaitable<Result<FinalizeSessionResult>> finalize_session_inner(SessionFsContext ctx);

  // Throws away a read-only session's working copy, baseline and cached
  // hashes; a git session's worktree (its branch stays). The git road never fails.
  boost::asio::awaitable<Status> discard_session(SessionFsContext ctx);

  // The clone-completion store under its lock: insert or update, remove.
  boost::asio::awaitable<Status> record_session_clone_completed(std::string project_id, std::string session_id,
                                                                std::chrono::system_clock::time_point completed_at);
  boost::asio::awaitable<Status> clear_session_clone_completion(std::string project_id, std::string session_id);

 private:
  // init_session of a git-backed project (ids trimmed and checked): fresh
  // credentials, the main clone made or refreshed, the session's worktree
  // chosen, the session registered. Takes no project lock.
  boost::asio::awaitable<Result<SessionFsContext>> init_git_session(std::string project_id, std::string session_id,
                                                                    InitSessionArgs args);
  // finalize_session of a git session: the branch measured, the workspace
  // manager told.
  boost::asio::awaitable<Result<FinalizeSessionResult>> finalize_git_session(SessionFsContext ctx);

  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  paths::UserDirs dirs_;
  git_project_fs::GitProjectFs git_;
  std::shared_ptr<ProjectLocks> project_locks_;
  std::shared_ptr<runtime::AsyncMutex> clone_completions_lock_;
  std::shared_ptr<HashCache> hash_cache_;
};

// The references (as given) that name no file or folder under `root`,
// resolved with normalize_scoped_path against `dirs`; in input order.
boost::asio::awaitable<std::vector<std::string>> missing_paths_under(std::filesystem::path root,
                                                                     std::vector<std::string> refs,
                                                                     paths::UserDirs dirs);
boost::asio::awaitable<std::vector<std::string>> missing_session_paths(SessionFsContext ctx,
                                                                       std::vector<std::string> refs,
                                                                       paths::UserDirs dirs);

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_
