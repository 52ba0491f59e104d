// The paused-turn re-queue: when a session has nothing queued but a pause
// checkpoint whose tool call has been decided, its assistant and user
// messages go back to "queued" so that the next cycle resumes the turn.
// Each paused tool call is re-queued at most once per process.
//
// Called by a session's drain loop. The requeued set is shared by all drain
// loops; its mutex is held for one insert or erase, never across a call.
#ifndef TOLVO_SRC_DRAIN_REQUEUE_H_
#define TOLVO_SRC_DRAIN_REQUEUE_H_

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/drain/claim.h"
#include "src/manager/client.h"
#include "src/runner/agent_runner.h"

namespace tolvo::drain::session_drain {

// True when at least one message was set back to "queued" and the turn was
// not found stopped meanwhile. Never fails: errors are logged. Checkpoints
// are read under `workspace_root`. Each id set back to "queued" is forgotten
// by `claimed`, when given, so that the resumed turn may run.
boost::asio::awaitable<bool> requeue_paused_messages(manager::WorkspaceManagerClient& client,
                                                     runner::RequeuedSet& requeued,
                                                     std::filesystem::path workspace_root, std::string session_id,
                                                     ClaimedIds* claimed = nullptr);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_REQUEUE_H_
