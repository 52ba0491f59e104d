// ProjectFs: the one project file service of the process. It owns the trees
// under the workspace root: the main folders of projects, the session working
// copies and worktrees, and the state beside them. The agent runner builds it
// once and keeps it for the life of the process.
//
// Thread safety: the fields are fixed at construction; the locks and the
// hash cache are shared state behind their own mutexes, usable from any task.
#ifndef TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_
#define TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/runtime/mutex.h"
#include "src/git_project_fs/git_project_fs.h"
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

class ProjectFs {
 public:
  // The service on `client`: the workspace root read once from
  // default_workspace_root(), no locks taken, an empty hash cache. Touches
  // no file.
  static std::shared_ptr<ProjectFs> create(std::shared_ptr<manager::WorkspaceManagerClient> client);

  ProjectFs(std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path workspace_root);

  const std::shared_ptr<manager::WorkspaceManagerClient>& client() const { return client_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const git_project_fs::GitProjectFs& git() const { return git_; }
  const std::shared_ptr<ProjectLocks>& project_locks() const { return project_locks_; }
  const std::shared_ptr<runtime::AsyncMutex>& clone_completions_lock() const { return clone_completions_lock_; }
  const std::shared_ptr<HashCache>& hash_cache() const { return hash_cache_; }

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::filesystem::path workspace_root_;
  git_project_fs::GitProjectFs git_;
  std::shared_ptr<ProjectLocks> project_locks_;
  std::shared_ptr<runtime::AsyncMutex> clone_completions_lock_;
  std::shared_ptr<HashCache> hash_cache_;
};

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_PROJECT_FS_H_
