/*
 * Settles a turn whose host went away after claiming it, and keeps the on-disk record that makes
 * this possible. The record alone decides the path: without an assistant message the user message
 * goes back to "queued", otherwise it ends as "done", after the answer has been stopped if neither
 * a pause nor content shows that it came to rest. Failures are logged and never returned, so a
 * caller can't tell a settled turn from one whose updates failed. The record is dropped after the
 * updates, so a host killed halfway leaves it for the next start to work through again.
 */
#include "src/drain/left_turn.h"

#include <optional>
#include <utility>

#include "lib/runtime/blocking.h"
#include "src/agent/checkpoint.h"
#include "src/drain/turn_start.h"
#include "src/manager/settle.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// load_session.cc and requeue.cc log under this same string, so a change here alone would split
// the drain's lines over two targets.
constexpr std::string_view kTarget = "tolvo::manager::session_drain";

constexpr std::string_view kKeepFailedLog = "could not record the claimed turn; a killed host would leave it open";
constexpr std::string_view kDropFailedLog = "could not remove the record of a settled turn";
constexpr std::string_view kUnreadableLog = "unreadable record of a claimed turn; removing it";
constexpr std::string_view kRequeueLog = "a turn left by an earlier host had no answer yet; returning its message to the queue";
constexpr std::string_view kPausedLog = "a turn left by an earlier host had reached its pause; marking its message done";
constexpr std::string_view kAnsweredLog = "a turn left by an earlier host had its answer; marking its message done";
constexpr std::string_view kStoppedLog = "a turn left by an earlier host never finished; stopping its answer";
constexpr std::string_view kStopFailedLog = "failed to stop the answer of a turn left by an earlier host";
constexpr std::string_view kSettleFailedLog = "failed to settle the message of a turn left by an earlier host";

// Whether the turn's answer still waits for its end: no pause checkpoint
// names it and the manager holds no content for it.
asio::awaitable<bool> answer_left_open(manager::WorkspaceManagerClient& client, const fs::path& root,
                                       const ClaimedTurn& turn) {
  // The job holds its own copies of the root and the id, so it doesn't depend on this coroutine's
  // frame while it runs on another thread.
  auto load = [root, id = turn.session_id] { return agent::checkpoint::load_checkpoint_at(root, id); };
  auto cp = co_await runtime::run_blocking(std::move(load));
  // A checkpoint that can't be loaded is treated like a missing one, and the messages then decide.
  // The id must match too: a checkpoint naming another answer says nothing about this turn.
  if (cp && *cp && (*cp)->assistant_message_id == turn.assistant_message_id) {
    log::info(kTarget, kPausedLog, {{"session_id", turn.session_id}, {"message_id", turn.user_message_id}});
    co_return false;
  }
  // Without the messages the answer counts as open: stopping it is the
  // safe side, where an answer kept open would never end.
  Result<proto::SessionMessages> messages = co_await client.get_session_messages(turn.session_id);
  if (messages) {
    for (const proto::Message& m : messages->messages()) {
      // Finding the message isn't enough: with empty content the loop goes on and the answer still
      // counts as open.
      if (m.id() != turn.assistant_message_id || m.content().empty()) continue;
      log::info(kTarget, kAnsweredLog, {{"session_id", turn.session_id}, {"message_id", turn.user_message_id}});
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> stop_answer(manager::WorkspaceManagerClient& client, const ClaimedTurn& turn,
                                  runtime::Clock& clock) {
  log::warn(kTarget, kStoppedLog,
            {{"session_id", turn.session_id},
             {"message_id", turn.user_message_id},
             {"assistant_message_id", turn.assistant_message_id}});
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_message_id);
  request.set_status("stopped");
  request.set_content(std::string(kLeftTurnText));
  auto stopped = co_await manager::settle_message_status(client, std::move(request), clock);
  // A failure ends here with a log line, so settle_left_turn still marks the user message "done"
  // and drops the record.
  if (!stopped) {
    log::warn(kTarget, kStopFailedLog,
              {{"error", stopped.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_message_id", turn.assistant_message_id}});
  }
}

}  // namespace

void keep_claimed_turn(const fs::path& workspace_root, const ClaimedTurn& turn) {
  Status kept = write_claimed_turn_at(workspace_root, turn);
  if (!kept) log::warn(kTarget, kKeepFailedLog, {{"error", kept.error().chain()}, {"session_id", turn.session_id}});
}

void drop_claimed_turn(const fs::path& workspace_root, const std::string& session_id) {
  Status dropped = clear_claimed_turn_at(workspace_root, session_id);
  if (!dropped) log::warn(kTarget, kDropFailedLog, {{"error", dropped.error().chain()}, {"session_id", session_id}});
}

asio::awaitable<void> settle_left_turn(manager::WorkspaceManagerClient& client, fs::path workspace_root,
                                       std::string session_id, runtime::Clock& clock) {
  // Three outcomes: an error, a successful load without a record, and a record. Hence the two
  // checks before the double dereference.
  Result<std::optional<ClaimedTurn>> loaded = load_claimed_turn_at(workspace_root, session_id);
  if (!loaded) {
    log::warn(kTarget, kUnreadableLog, {{"error", loaded.error().chain()}, {"session_id", session_id}});
    // With no ids to go by, no message can be updated. Removing the record keeps the next start
    // from failing on it again.
    drop_claimed_turn(workspace_root, session_id);
    co_return;
  }
  if (!*loaded) co_return;
  const ClaimedTurn turn = std::move(**loaded);
  if (turn.assistant_message_id.empty()) {
    log::warn(kTarget, kRequeueLog, {{"session_id", session_id}, {"message_id", turn.user_message_id}});
    // Example: a record with user message u1 and an empty assistant id sets u1 to "queued" and
    // makes no other update.
    co_await settle_user_message(client, session_id, turn.user_message_id, "queued", kSettleFailedLog, clock);
  } else {
    // The answer is dealt with before the user message, so "done" isn't set on the user message
    // while the stop is still being tried.
    if (co_await answer_left_open(client, workspace_root, turn)) co_await stop_answer(client, turn, clock);
    co_await settle_user_message(client, session_id, turn.user_message_id, "done", kSettleFailedLog, clock);
  }
  drop_claimed_turn(workspace_root, session_id);
}

}  // namespace tolvo::drain::session_drain
