// GitProjectFs: the operations on git-backed projects (main clones, session
// worktrees). For now it holds only its copy of the workspace root; the
// operations build on it.
//
// Thread safety: immutable after construction.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_
#define TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_

#include <filesystem>
#include <utility>

namespace tolvo::git_project_fs {

class GitProjectFs {
 public:
  explicit GitProjectFs(std::filesystem::path workspace_root) : workspace_root_(std::move(workspace_root)) {}

  const std::filesystem::path& workspace_root() const { return workspace_root_; }

 private:
  std::filesystem::path workspace_root_;
};

}  // namespace tolvo::git_project_fs

#endif  // TOLVO_SRC_GIT_PROJECT_FS_GIT_PROJECT_FS_H_
