// The run's file-system set-up: whether the run gets a project working copy,
// the copy made or refreshed, the message's chat attachments written into
// it, the project files the message names checked present (one re-sync), and
// the copy checked ready. A failure fails the run at once through the
// failed-run finalisation, so the agent never runs on a missing tree.
//
// One of the four concurrent set-up branches of run_session; runs on the
// run's task and touches only the project file system and the turn.
#ifndef TOLVO_SRC_RUNNER_RUN_FS_H_
#define TOLVO_SRC_RUNNER_RUN_FS_H_

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/project_fs/project_fs.h"
#include "src/runner/agent_runner.h"

namespace tolvo::runner {

// Finalises a run that failed before its agent started with `text` (the
// assistant message stopped, the failed agent_end published). Never fails.
using FailRun = std::function<boost::asio::awaitable<void>(std::string text)>;

// The session's working copy; none for an uploads-only session or one
// without a project. An error has already been passed to `fail_run`, and its
// message is the text that was.
boost::asio::awaitable<Result<std::optional<project_fs::SessionFsContext>>> init_run_fs(AgentRunner& runner,
                                                                                        const SessionTurn& turn,
                                                                                        FailRun fail_run);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_FS_H_
