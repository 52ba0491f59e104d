/*
 * Moves a turn's user messages through their statuses on the manager and prepares the session and
 * assistant message for the run. Stops and failed updates come back as false, an empty optional or
 * a log line, so the caller can go on with its loop. settle_user_message is the shared way out: a
 * stopped message ends as "done", and one whose assistant message could not be created returns to
 * "queued".
 */
#include "src/drain/turn_start.h"

#include <utility>

#include "lib/bpe/o200k.h"
#include "src/drain/claim.h"
#include "src/manager/settle.h"
#include "src/runner/utils.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";

constexpr std::string_view kStopBeforeRunLog = "stop requested before the run started; not claiming message";
constexpr std::string_view kStoppedDoneFailedLog = "failed to mark stopped user message as done";
constexpr std::string_view kMarkingLog = "marking user message as processing";
constexpr std::string_view kClaimFailedLog =
    "failed to mark user message as processing; not starting run until the claim sticks";
constexpr std::string_view kJoinFailedLog = "could not claim a queued message into this run; it will run after it";
constexpr std::string_view kReuseAssistantLog = "reusing existing assistant message";
constexpr std::string_view kCreatingLog = "creating new assistant message";
constexpr std::string_view kCreateFailedLog = "failed to create assistant message; returning the message to the queue";
constexpr std::string_view kRequeueFailedLog = "failed to return the user message to the queue";
constexpr std::string_view kCreatedLog = "assistant message created";

}  // namespace

asio::awaitable<bool> claim_user_message(manager::WorkspaceManagerClient& client, manager::ActiveRunAborts& aborts,
                                         const std::string& session_id, const std::string& message_id) {
  // Checked before the mark, so a stopped turn does not show as "processing" with no run behind
  // it.
  if (co_await aborts.is_start_cancelled(session_id)) {
    log::info(kTarget, kStopBeforeRunLog, {{"session_id", session_id}, {"message_id", message_id}});
    // "done" rather than "queued": back in the queue, the stopped message could be taken up again.
    co_await settle_user_message(client, session_id, message_id, "done", kStoppedDoneFailedLog);
    co_return false;
  }
  // Comes after the stop check, so a stop also holds back a message without an id; such a message
  // runs unmarked.
  if (message_id.empty()) co_return true;
  log::info(kTarget, kMarkingLog, {{"session_id", session_id}, {"message_id", message_id}});
  Status claimed = co_await mark_user_message_status_retry(client, session_id, message_id, "processing");
  if (!claimed) {
    log::error(kTarget, kClaimFailedLog,
               {{"error", claimed.error().chain()}, {"session_id", session_id}, {"message_id", message_id}});
  }
  // After a failed claim the status is not settled here; the caller just learns that it must not
  // run the turn.
  co_return claimed.has_value();
}

// Example: with earlier messages m1, m2 and m3, a session that already holds m2, and a failed mark
// for m3, `claimed` gains m1 and m2 while the session gains entries for m1 alone.
asio::awaitable<void> join_earlier(manager::WorkspaceManagerClient& client, const std::string& session_id,
                                   const std::vector<proto::Message>& earlier, session::Session& session,
                                   ClaimedIds& claimed) {
  for (const proto::Message& m : earlier) {
    // The mark comes before the join. A message joined first and then left queued by a failed mark
    // would be answered in this run and again in a later one.
    Status done = co_await mark_user_message_status_retry(client, session_id, m.id(), "done");
    if (!done) {
      log::warn(kTarget, kJoinFailedLog,
                {{"error", done.error().chain()}, {"session_id", session_id}, {"message_id", m.id()}});
      continue;
    }
    // Recorded even when the session already holds the message, since its status has changed
    // either way.
    claimed.add(m.id());
    bool present = false;
    for (const session::SessionMessage& h : session.messages) present = present || h.id == m.id();
    if (present) continue;
    // The parser takes a list, so the message is wrapped in a list of one; however many entries
    // come back, all are appended.
    runner::utils::ManagerMessages one;
    *one.Add() = m;
    for (session::SessionMessage& entry : runner::utils::parse_manager_messages(std::move(one))) {
      // Keeps the estimate in step with the messages appended. The count is read before the entry
      // is moved from, and the sum stops at its maximum instead of wrapping.
      session.total_estimated_tokens = bpe::saturating_add(session.total_estimated_tokens, entry.tokens);
      session.messages.push_back(std::move(entry));
    }
  }
}

asio::awaitable<std::optional<std::string>> assistant_message_of(manager::WorkspaceManagerClient& client,
                                                                 const std::string& session_id,
                                                                 const proto::Message& primary) {
  // Reusing the named message keeps a user message from getting a second assistant message.
  if (!primary.assistant_message_id().empty()) {
    log::debug(kTarget, kReuseAssistantLog,
               {{"session_id", session_id}, {"assistant_message_id", primary.assistant_message_id()}});
    co_return primary.assistant_message_id();
  }
  const std::string& message_id = primary.id();
  log::info(kTarget, kCreatingLog, {{"session_id", session_id}});
  Result<proto::AssistantMessageCreated> created =
      co_await create_assistant_message_retry(client, session_id, message_id);
  if (!created) {
    log::error(kTarget, kCreateFailedLog,
               {{"error", created.error().chain()}, {"session_id", session_id}, {"message_id", message_id}});
    // The message may already be marked "processing" by the claim; without this it would stay so
    // with no run to finish it. The empty result tells the caller not to start one.
    co_await settle_user_message(client, session_id, message_id, "queued", kRequeueFailedLog);
    co_return std::nullopt;
  }
  log::debug(kTarget, kCreatedLog, {{"session_id", session_id}, {"assistant_message_id", created->id()}});
  co_return created->id();
}

asio::awaitable<void> settle_user_message(manager::WorkspaceManagerClient& client, const std::string& session_id,
                                          const std::string& message_id, std::string status,
                                          std::string_view failed_log, runtime::Clock& clock) {
  // Lets callers settle a message without an id as a no-op instead of checking first.
  if (message_id.empty()) co_return;
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(session_id);
  request.set_message_id(message_id);
  request.set_status(std::move(status));
  // The outcome is not returned, so a caller cannot tell a failed update from a successful one;
  // `failed_log` says which step it belonged to and must stay valid until this coroutine ends.
  Result<proto::UpdateMessageStatusResponse> done = co_await manager::settle_message_status(client, std::move(request), clock);
  if (!done) {
    log::warn(kTarget, failed_log,
              {{"error", done.error().chain()}, {"session_id", session_id}, {"message_id", message_id}});
  }
}

}  // namespace tolvo::drain::session_drain
