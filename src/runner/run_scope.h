// RunScope: where one run works. The scope phase of a run fixes it after the
// session's project files are prepared; the tool, agent and file-system
// finalisation phases read it. Owned by the run; plain value.
#ifndef TOLVO_SRC_RUNNER_RUN_SCOPE_H_
#define TOLVO_SRC_RUNNER_RUN_SCOPE_H_

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/project_fs/project_fs.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_fs.h"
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

// Fixes where the run works: the context's working directory, or for a
// session without a project its scratch root (created, with the message's
// chat attachments written into it); the read-only scratch folder; the
// command sandbox. A failure has been passed to `fail_run`, and the error's
// message is the text that was.
boost::asio::awaitable<Result<RunScope>> prepare_run_scope(AgentRunner& runner,
                                                           std::optional<project_fs::SessionFsContext> fs_context,
                                                           const SessionTurn& turn, FailRun fail_run);

// The session attribute `file_access`, trimmed: "write", "read_only", any
// other non-blank value uploads-only; blank or absent gives no mode.
std::optional<session::FileAccess> file_access_of(const std::optional<std::string>& attribute);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_SCOPE_H_
