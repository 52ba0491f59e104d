// The shutdown flush of open pause checkpoints: for each checkpoint the runner
// has not yet stored, store the paused tool call and a paused tool result as
// rows of the session and set the assistant message to "paused", so the pause
// stands in the workspace manager after the process is gone.
//
// Runs once, inside the main task, after the control lines end. Checkpoints
// are handled one at a time; nothing here fails or touches the files.
#ifndef TOLVO_SRC_AGENT_CHECKPOINT_FLUSH_H_
#define TOLVO_SRC_AGENT_CHECKPOINT_FLUSH_H_

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/agent/checkpoint.h"
#include "src/manager/client.h"

namespace tolvo::agent::checkpoint_flush {

// The compact JSON rows stored for a checkpoint.
std::string tool_call_content(const checkpoint::PauseCheckpoint& cp);
std::string tool_result_content(const checkpoint::PauseCheckpoint& cp);

// Flushes every open checkpoint under `workspace_root`, in session-id order.
boost::asio::awaitable<void> flush_open_checkpoints_at(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                                       std::filesystem::path workspace_root);

// Stores one open checkpoint (skipped with a warning when incomplete).
boost::asio::awaitable<void> flush_one_checkpoint(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                                  checkpoint::PauseCheckpoint cp);

}  // namespace tolvo::agent::checkpoint_flush

#endif  // TOLVO_SRC_AGENT_CHECKPOINT_FLUSH_H_
