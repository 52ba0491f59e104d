// RunScope: where one run works. The scope phase of a run fixes it after the
// session's project files are prepared; the tool, agent and file-system
// finalisation phases read it. Owned by the run; plain value.
#ifndef TOLVO_SRC_RUNNER_RUN_SCOPE_H_
#define TOLVO_SRC_RUNNER_RUN_SCOPE_H_

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/project_fs/project_fs.h"
#include "src/sandbox/sandbox.h"
#include "src/session/session.h"

namespace tolvo::runner {

struct RunScope {
  // The session's working directory, or the scratch root of a session
  // without a project.
  std::filesystem::path root;
  // The command sandbox of the run's shell commands and skill scripts.
  sandbox::Sandbox sandbox;
  // Absent for a session without a project.
  std::optional<project_fs::SessionFsContext> fs_context;
  bool is_git_project = false;
  // Read-only session with a project: commands run in root/.tolvo/scratch.
  bool read_only_scratch = false;
  std::optional<session::FileAccess> file_access;
};

// The session attribute `file_access`, trimmed: "write", "read_only", any
// other non-blank value uploads-only; blank or absent gives no mode.
std::optional<session::FileAccess> file_access_of(const std::optional<std::string>& attribute);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_SCOPE_H_
