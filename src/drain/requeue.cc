/*
 * Puts a paused turn back in the queue once its tool call is decided. The checkpoint gives the
 * tool call id, the manager gives that call's state, and only a decided call leads to status
 * updates on the turn's messages. The shared requeued set is claimed just before the updates and
 * released if none went through, so a failed attempt can be repeated while a successful one can't.
 * The checkpoint is left in place on success and cleared when the call's row is gone or the turn
 * was stopped.
 */
#include "src/drain/requeue.h"

#include <optional>
#include <vector>

#include "lib/runtime/blocking.h"
#include "src/agent/checkpoint.h"
#include "src/drain/claim.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;
namespace checkpoint = agent::checkpoint;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";
constexpr std::string_view kReadFailedLog = "checkpoint resume: could not read tool call decision; not re-queuing";
constexpr std::string_view kRowGoneLog = "checkpoint resume: tool call row is gone; discarding checkpoint";
constexpr std::string_view kOrphanClearFailedLog = "failed to clear orphaned checkpoint";
constexpr std::string_view kPendingLog = "checkpoint resume: decision still pending; waiting for the decide ping";
constexpr std::string_view kOnceLog = "checkpoint resume: already re-queued once in this process; not re-queuing";
constexpr std::string_view kRequeuedLog = "checkpoint resume: re-queued message";
constexpr std::string_view kStoppedLog = "checkpoint resume: turn was stopped; discarding checkpoint";
constexpr std::string_view kStoppedClearFailedLog = "failed to clear stopped checkpoint";
constexpr std::string_view kRequeueFailedLog = "checkpoint resume: failed to re-queue message";

// Takes both strings by value and moves them into the job, which then owns what it reads on the
// blocking pool.
asio::awaitable<Status> clear_checkpoint(std::filesystem::path root, std::string session_id) {
  auto work = [root = std::move(root), session_id = std::move(session_id)] {
    return checkpoint::clear_checkpoint_at(root, session_id);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace

asio::awaitable<bool> requeue_paused_messages(manager::WorkspaceManagerClient& client, runner::RequeuedSet& requeued,
                                              std::filesystem::path root, std::string session_id,
                                              ClaimedIds* claimed) {
  auto load = [root, session_id] { return checkpoint::load_checkpoint_at(root, session_id); };
  Result<std::optional<checkpoint::PauseCheckpoint>> loaded = co_await runtime::run_blocking(std::move(load));
  // A failed load and a missing checkpoint end alike, without a log line and before any call to
  // the manager.
  if (!loaded || !*loaded) co_return false;
  const checkpoint::PauseCheckpoint cp = **loaded;
  if (cp.tool_call_id.empty()) co_return false;

  Result<proto::GetToolCallResultResponse> decision = co_await client.get_tool_call_result(cp.tool_call_id, "");
  if (!decision) {
    log::warn(kTarget, kReadFailedLog,
              {{"error", decision.error().chain()}, {"session_id", session_id}, {"tool_call_id", cp.tool_call_id}});
    co_return false;
  }
  // This comes before the insert, so a vanished row leaves no entry in the requeued set.
  if (!decision->found()) {
    log::info(kTarget, kRowGoneLog, {{"session_id", session_id}, {"tool_call_id", cp.tool_call_id}});
    Status cleared = co_await clear_checkpoint(root, session_id);
    if (!cleared) {
      log::warn(kTarget, kOrphanClearFailedLog, {{"error", cleared.error().chain()}, {"session_id", session_id}});
    }
    co_return false;
  }
  // These two statuses alone mean undecided. Any other, such as "completed" or "denied", goes on
  // to the re-queue, so a refused call resumes its turn as well.
  if (decision->status() == "executing" || decision->status() == "paused") {
    log::debug(kTarget, kPendingLog,
               {{"session_id", session_id}, {"tool_call_id", cp.tool_call_id}, {"status", decision->status()}});
    co_return false;
  }
  // Test and claim are one step: of two callers with the same tool call id, only one gets past
  // this line.
  if (!requeued.insert(cp.tool_call_id)) {
    log::debug(kTarget, kOnceLog, {{"session_id", session_id}, {"tool_call_id", cp.tool_call_id}});
    co_return false;
  }
  std::vector<std::string> ids;
  // The assistant message goes first, so a stopped answer is noticed before the user message is
  // touched: with am-1 stopped, u1 stays "done".
  for (const std::string* id : {&cp.assistant_message_id, &cp.user_message_id}) {
    if (!id->empty()) ids.push_back(*id);
  }
  if (ids.empty()) co_return false;

  bool any = false;
  for (const std::string& id : ids) {
    Status s = co_await mark_user_message_status(client, session_id, id, "queued");
    if (s) {
      log::info(kTarget, kRequeuedLog, {{"session_id", session_id}, {"message_id", id}});
      // Forgotten only after the update succeeded; an id whose update failed stays claimed.
      if (claimed != nullptr) claimed->forget(id);
      any = true;
      continue;
    }
    // The manager refuses "queued" for a stopped message with this error. It ends the whole
    // re-queue, skipping the ids that are left, and the tool call id stays in the set.
    if (manager::client::rpc_is_failed_precondition(s.error())) {
      log::info(kTarget, kStoppedLog, {{"session_id", session_id}, {"message_id", id}});
      Status cleared = co_await clear_checkpoint(root, session_id);
      if (!cleared) {
        log::warn(kTarget, kStoppedClearFailedLog, {{"error", cleared.error().chain()}, {"session_id", session_id}});
      }
      co_return false;
    }
    // Other errors don't end the loop; the next id is still tried, and one success is enough to
    // return true.
    log::warn(kTarget, kRequeueFailedLog,
              {{"error", s.error().chain()}, {"session_id", session_id}, {"message_id", id}});
  }
  // Without this, a manager that was briefly away would block the tool call's re-queue for the
  // life of the process.
  if (!any) requeued.erase(cp.tool_call_id);
  co_return any;
}

}  // namespace tolvo::drain::session_drain
