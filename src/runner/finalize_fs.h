// The last phase of a run: the session's working copy brought back into the
// project. A read-only session's copy is thrown away; a git-backed session's
// worktree is measured, the workspace manager told that the git session
// ended, and its changed state announced; a regular session's copy is merged
// into the main folder and the project store, and its conflicts published
// and stored on the assistant message.
//
// run_session calls finalize_run_fs on the run's task once the run's events
// are drained. Failures never end the run: they are logged and the phase
// returns the conflicts it has (none on failure). A regular session whose
// changes did not reach the project keeps them for the next turn's
// finalisation, and the turn says so: a "project_file_sync_failed" event and
// "file_sync_error" in the assistant message's metadata. A git session whose
// set-up moved an unusable worktree aside says where, the same way: a
// "session_worktree_set_aside" event and "worktree_set_aside" in the
// metadata. The caller keeps every argument alive until the call returns.
#ifndef TOLVO_SRC_RUNNER_FINALIZE_FS_H_
#define TOLVO_SRC_RUNNER_FINALIZE_FS_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/project_fs/file_conflicts.h"
#include "src/project_fs/project_fs.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_scope.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::runner {

// How the run ended, as its assistant message reads: "done" (completed),
// "paused", else "stopped".
std::string run_end_status(const RunDrain& drain);

// Brings the run's files back and returns the merge's conflicts. The
// conflicts are stored on the assistant message together with `run_status`,
// the status the run ended with, so the stored record keeps it.
// `agent_completed` is only logged.
boost::asio::awaitable<std::vector<project_fs::FileConflictInfo>> finalize_run_fs(
    project_fs::ProjectFs& fs, manager::WorkspaceManagerClient& client, const SessionTurn& turn,
    const RunScope& scope, bool agent_completed, std::string run_status);

// Publishes the "project_file_conflicts" event of the turn's assistant message.
boost::asio::awaitable<void> publish_project_file_conflicts(manager::WorkspaceManagerClient& client,
                                                            const SessionTurn& turn,
                                                            const std::vector<project_fs::FileConflictInfo>& conflicts);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_FINALIZE_FS_H_
