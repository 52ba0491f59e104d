// A turn an earlier host left claimed: the record of claimed_turn.h that a
// drain finds as it starts, when the host was killed (or its drain cancelled)
// between the "processing" mark and the settling of the turn. Nothing runs
// the turn any more, so its messages would stay "processing" for good.
//
// Settling it, as the message statuses allow:
// - no assistant message yet: the user message goes back to "queued", and
//   the drain runs it as any queued message;
// - a pause checkpoint names the assistant message: the turn reached its
//   pause, which the re-queue resumes; the user message is marked "done";
// - an assistant message with content (its end reached the manager): the
//   user message is marked "done";
// - otherwise the assistant message is set "stopped" with kLeftTurnText, so
//   the user sees the turn failed and may send it again, and the user
//   message is marked "done".
// Each update is sent again while the manager is away (manager/settle.h); the
// record is removed once the updates are through or failed for good.
//
// The drain loop writes the record through keep_claimed_turn at the claim,
// once the answer exists and once the turn is settled, removes it with
// drop_claimed_turn as the loop ends, and calls settle_left_turn once, before
// its first queue read.
#ifndef TOLVO_SRC_DRAIN_LEFT_TURN_H_
#define TOLVO_SRC_DRAIN_LEFT_TURN_H_

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/clock.h"
#include "src/drain/claimed_turn.h"
#include "src/manager/client.h"

namespace tolvo::drain::session_drain {

// What the user reads on an answer whose turn the host never finished.
inline constexpr std::string_view kLeftTurnText =
    "The agent stopped before this answer was finished. Send your message again.";

// The record is one page in the host's own state folder, written into the
// page cache without a sync: it is read and written on the calling thread,
// where a round trip through the blocking pool would cost a turn far more
// than the write.

// Writes the record of `turn`; one without a user message closes the turn.
// A failure is logged and the turn goes on: the record only guards against
// a kill.
void keep_claimed_turn(const std::filesystem::path& workspace_root, const ClaimedTurn& turn);

// Removes the session's record; a failure is logged.
void drop_claimed_turn(const std::filesystem::path& workspace_root, const std::string& session_id);

// Settles the turn recorded for `session_id` under `workspace_root`, if any.
// Never fails: errors are logged.
boost::asio::awaitable<void> settle_left_turn(manager::WorkspaceManagerClient& client,
                                              std::filesystem::path workspace_root, std::string session_id,
                                              runtime::Clock& clock = runtime::real_clock());

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_LEFT_TURN_H_
