#include "src/project_fs/project_fs.h"

#include "src/project_fs/workspace_root.h"

namespace tolvo::project_fs {

std::shared_ptr<ProjectFs> ProjectFs::create(std::shared_ptr<manager::WorkspaceManagerClient> client) {
  return std::make_shared<ProjectFs>(std::move(client), default_workspace_root());
}

ProjectFs::ProjectFs(std::shared_ptr<manager::WorkspaceManagerClient> client,
                     std::filesystem::path workspace_root)
    : client_(std::move(client)),
      workspace_root_(std::move(workspace_root)),
      git_(workspace_root_),
      project_locks_(std::make_shared<ProjectLocks>()),
      clone_completions_lock_(std::make_shared<runtime::AsyncMutex>()),
      hash_cache_(std::make_shared<HashCache>()) {}

}  // namespace tolvo::project_fs
