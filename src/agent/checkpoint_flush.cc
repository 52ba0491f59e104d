/*
 * Turns checkpoints not yet marked persisted into stored rows and a "paused" message status
 * through the workspace manager client. The listing runs on the blocking pool, then the open
 * checkpoints are sent one after another. Each failure ends in a log line instead of an error, so
 * one bad checkpoint does not hold up the next. The persisted flag is read but not set here.
 */
#include "src/agent/checkpoint_flush.h"

#include <vector>

#include "lib/json/strict.h"
#include "lib/runtime/blocking.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::checkpoint_flush {
namespace {

namespace asio = boost::asio;
using checkpoint::PauseCheckpoint;
constexpr std::string_view kTarget = "tolvo::agent::checkpoint_flush";

// These three ids address the rows and the status update. An empty kind or user_message_id does
// not stop a flush.
bool complete(const PauseCheckpoint& cp) {
  return !cp.session_id.empty() && !cp.assistant_message_id.empty() && !cp.tool_call_id.empty();
}

}  // namespace

std::string tool_call_content(const PauseCheckpoint& cp) {
  json::OrderedJson j;
  j["tool_call_id"] = cp.tool_call_id;
  // Only "run_tool" keeps its name; other kinds, "computer" among them, become "ask".
  j["tool_name"] = cp.kind == "run_tool" ? "run_tool" : "ask";
  // The checkpoint has no field for the arguments, so the row carries an empty object.
  j["arguments"] = json::OrderedJson::object();
  return json::dump(j);
}

std::string tool_result_content(const PauseCheckpoint& cp) {
  json::OrderedJson j;
  j["tool_call_id"] = cp.tool_call_id;
  j["status"] = "paused";
  j["output"] = "awaiting approval";
  return json::dump(j);
}

// Both parameters are taken by value so that they live in the coroutine frame across each
// co_await, whatever the caller does with its own copies.
asio::awaitable<void> flush_one_checkpoint(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                           PauseCheckpoint cp) {
  if (!complete(cp)) {
    log::warn(kTarget, "shutdown: skipping incomplete pause checkpoint", {{"session_id", cp.session_id}});
    co_return;
  }
  // The call row goes first and the result row is sent only if it was stored, so no result is
  // written without its call.
  auto call = co_await client->create_assistant_message(cp.session_id, tool_call_content(cp),
                                                        cp.assistant_message_id, "tool_call");
  if (!call) {
    log::warn(kTarget, "shutdown: failed to persist tool_call for pause checkpoint",
              {{"error", call.error().chain()}, {"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
  } else {
    auto result = co_await client->create_assistant_message(cp.session_id, tool_result_content(cp),
                                                            cp.assistant_message_id, "tool_result");
    if (!result) {
      log::warn(kTarget, "shutdown: failed to persist tool_result for pause checkpoint",
                {{"error", result.error().chain()}, {"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
    }
  }
  // Runs whether or not the rows were stored: the message should leave its running state even when
  // the tool rows are lost.
  proto::UpdateMessageStatusRequest status;
  status.set_session_id(cp.session_id);
  status.set_message_id(cp.assistant_message_id);
  status.set_status("paused");
  // Leaving the field unset differs from sending "": an unset field is absent from the request, so
  // no empty text is sent as content.
  if (!cp.partial_text.empty()) status.set_content(cp.partial_text);
  auto updated = co_await client->update_message_status(std::move(status));
  if (!updated) {
    log::warn(kTarget, "shutdown: failed to finalize assistant as paused",
              {{"error", updated.error().chain()}, {"session_id", cp.session_id},
               {"assistant_message_id", cp.assistant_message_id}});
  } else {
    // Depends on the status update alone, so this line can follow a warning about a failed row.
    log::info(kTarget, "shutdown: flushed pause checkpoint to cold pause",
              {{"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
  }
}

asio::awaitable<void> flush_open_checkpoints_at(std::shared_ptr<manager::WorkspaceManagerClient> client,
                                                std::filesystem::path root) {
  // Captures its own copy of the path because the lambda is handed to another thread.
  auto list_fn = [root] { return checkpoint::list_checkpoints_at(root); };
  auto listed = co_await runtime::run_blocking(std::move(list_fn));
  if (!listed) {
    log::warn(kTarget, "shutdown: failed to list pause checkpoints", {{"error", listed.error().chain()}});
    co_return;
  }
  std::vector<PauseCheckpoint> open;
  for (PauseCheckpoint& cp : *listed) {
    if (!cp.persisted) open.push_back(std::move(cp));
  }
  if (open.empty()) co_return;
  // The count is taken before the completeness check, so it includes checkpoints that are then
  // skipped.
  log::info(kTarget, "shutdown: flushing open pause checkpoints to cold pause", {{"count", open.size()}});
  // Awaiting inside the loop keeps the rows in session-id order and finishes one checkpoint before
  // starting the next.
  for (PauseCheckpoint& cp : open) co_await flush_one_checkpoint(client, std::move(cp));
}

}  // namespace tolvo::agent::checkpoint_flush
