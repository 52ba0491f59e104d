/*
 * Writes the end of a run to the workspace manager: the message status, the run record, the tool
 * rows, the closing event and the usage bill. The functions take their ids from the SessionTurn,
 * and an empty assistant message id turns each of these writes into a quiet no-op. Failed requests
 * are logged and mostly go no further; finalize_with_usage alone returns the error, and
 * persist_tool_exchanges shows failures by leaving pairs out of its result. finalize_failed_run
 * joins two of the others, the status update first and the event after it.
 */
#include "src/runner/finalize.h"

#include <fmt/format.h>

#include "lib/json/strict.h"
#include "src/agent/history/history.h"
#include "src/agent/history/persisted.h"
#include "src/manager/client.h"
#include "src/manager/llm_key.h"
#include "src/manager/settle.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using agent::run_steps::Steps;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner::finalize";

constexpr std::string_view kSkipFinalize = "skipping finalize: no assistant_id";
constexpr std::string_view kFinalizing = "finalizing assistant message";
constexpr std::string_view kFinalizeFailed = "failed to finalize assistant message";
constexpr std::string_view kSnapshotFailed = "agent run snapshot: failed to upsert";
constexpr std::string_view kSnapshotDone = "agent run snapshot: upserted";
constexpr std::string_view kNoToolSteps = "tool-flush: no tool_call steps to persist";
constexpr std::string_view kArgumentsNotJson = "tool-flush: tool_call arguments not valid JSON; persisting empty object";
constexpr std::string_view kToolCallRowFailed = "tool-flush: failed to persist tool_call message";
constexpr std::string_view kToolResultRowFailed = "tool-flush: failed to persist tool_result message";
constexpr std::string_view kAgentEndNotSerialized = "failed to serialize agent_end for failed run";
constexpr std::string_view kAgentEndNotPublished = "failed to publish agent_end for failed run";
constexpr std::string_view kFinalizingUsage = "finalizing message with usage billing";
constexpr std::string_view kUsageFailed = "failed to finalize message with usage";

constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kToolCallKind = "tool_call";
constexpr std::string_view kToolResultKind = "tool_result";

// Turns a step's argument text into JSON for its row. Text that does not parse becomes an empty
// object, so a call with broken arguments still gets a row; the raw text is then found in the
// debug log only.
nlohmann::json parse_arguments(const SessionTurn& turn, const std::string& raw) {
  Result<nlohmann::json> parsed = json::parse(raw);
  if (parsed) return std::move(*parsed);
  log::debug(kTarget, kArgumentsNotJson,
             {{"session_id", turn.session_id}, {"assistant_id", turn.assistant_message_id}, {"raw", raw}});
  return nlohmann::json::object();
}

}  // namespace

// Builds an id from the position `n` among the run's tool exchanges and the message id without its
// dashes: (false, 0, "am1") gives "rf0-am1" and (true, 2, "a-b") gives "pf2-ab". The same input
// gives the same id, and within one run the position keeps the ids apart. Tests compare the exact
// text, so a changed format shows there.
std::string made_up_tool_call_id(bool paused_run, size_t n, std::string_view assistant_message_id) {
  std::string id = fmt::format("{}{}-", paused_run ? "pf" : "rf", n);
  for (char c : assistant_message_id) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

// Builds the event with its keys in the order they are set here, as ordered JSON keeps them. It
// may throw while building or dumping; publish_agent_end_failed catches that.
std::string agent_end_failed_json(const SessionTurn& turn, std::string_view content, std::string_view error) {
  json::OrderedJson data;
  data["session_id"] = turn.session_id;
  data["message_id"] = turn.assistant_message_id;
  data["content"] = content;
  data["success"] = false;
  data["error"] = error;
  json::OrderedJson event;
  event["type"] = "agent_end";
  event["data"] = std::move(data);
  return json::dump(event);
}

// Sets the status and content of the assistant message. The caller isn't told about a failure,
// which goes to the error log, so whatever follows this call runs either way.
awaitable<void> finalize_assistant_message(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                           std::string status, std::string content) {
  if (turn.assistant_message_id.empty()) {
    log::debug(kTarget, kSkipFinalize, {{"session_id", turn.session_id}});
    co_return;
  }
  // Logged before the request is filled, because status and content are moved into it below.
  log::debug(kTarget, kFinalizing,
             {{"session_id", turn.session_id},
              {"assistant_id", turn.assistant_message_id},
              {"status", status},
              {"content_len", content.size()}});
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_message_id);
  request.set_status(std::move(status));
  request.set_content(std::move(content));
  auto updated = co_await manager::settle_message_status(client, std::move(request));
  if (!updated) {
    log::error(kTarget, kFinalizeFailed,
               {{"error", updated.error().chain()},
                {"session_id", turn.session_id},
                {"assistant_id", turn.assistant_message_id}});
  }
}

// Stores the steps so far as the run record of the message. Without steps nothing is sent, even
// when there is content, and the same goes when steps_for_persist leaves none. A failed request is
// logged as a warning and not returned, so the run goes on.
awaitable<void> persist_agent_run_snapshot(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                           const Steps& steps, std::string content, bool keep_open_call,
                                           std::span<const size_t> cuts) {
  if (steps.empty() || turn.assistant_message_id.empty()) co_return;
  Steps stored = agent::run_steps::steps_for_persist(steps, keep_open_call, cuts);
  if (stored.empty()) co_return;
  // Read now, since the content is moved into the request before the closing log line needs its
  // length.
  const size_t content_len = content.size();
  proto::CreateAgentRunRequest request;
  request.set_message_id(turn.assistant_message_id);
  request.set_content(std::move(content));
  // Moves from `stored`, the copy made for this request; the caller's steps stay intact and can go
  // into the next snapshot.
  for (agent::run_steps::Step& step : stored) *request.add_steps() = std::move(step);
  request.set_session_id(turn.session_id);
  request.set_trace_json(turn.trace.to_json());
  auto created = co_await client.create_agent_run(std::move(request));
  if (!created) {
    log::warn(kTarget, kSnapshotFailed,
              {{"error", created.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_id", turn.assistant_message_id}});
    co_return;
  }
  // step_count is the number of steps passed in, not the number that went into the request.
  log::debug(kTarget, kSnapshotDone,
             {{"session_id", turn.session_id},
              {"assistant_id", turn.assistant_message_id},
              {"step_count", steps.size()},
              {"content_len", content_len}});
}

// Stores a snapshot in the middle of a run, when there is no answer yet: the content is empty, and
// so is the span of cuts.
awaitable<void> persist_completed_steps(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                        const Steps& steps, bool keep_open_call) {
  std::string content;
  const std::span<const size_t> whole;
  co_await persist_agent_run_snapshot(client, turn, steps, std::move(content), keep_open_call, whole);
}

// Writes two rows, a call and its result, for each tool step in step order, and returns the pairs
// for which both rows were stored. A paused_call_id that is set, even to an empty string, marks
// the run as paused. A failed row is logged and the loop goes on with the next step, so the result
// can be shorter than the list of exchanges.
awaitable<std::vector<PersistedExchange>> persist_tool_exchanges(manager::WorkspaceManagerClient& client,
                                                                 const SessionTurn& turn, const Steps& steps,
                                                                 std::optional<size_t> paused_step,
                                                                 std::optional<std::string> paused_call_id) {
  std::vector<PersistedExchange> out;
  if (turn.assistant_message_id.empty()) co_return out;
  const std::vector<size_t> indices = agent::run_steps::tool_exchange_indices(steps);
  if (indices.empty()) {
    log::debug(kTarget, kNoToolSteps, {{"session_id", turn.session_id}, {"assistant_id", turn.assistant_message_id}});
    co_return out;
  }
  const bool paused_run = paused_call_id.has_value();
  size_t paused = indices.back();
  // The given step counts only if it is a tool exchange; otherwise the last exchange is the paused
  // one. With exchanges at steps 1 and 3, a paused_step of 1 is used, while 2 falls back to 3.
  if (paused_step && std::find(indices.begin(), indices.end(), *paused_step) != indices.end()) paused = *paused_step;
  // With an empty pause id no row is marked as paused, but the run still counts as paused for the
  // made-up ids and for calls without output.
  const bool has_paused_id = paused_run && !paused_call_id->empty();

  for (size_t n = 0; n < indices.size(); ++n) {
    const size_t index = indices[n];
    const agent::run_steps::Step& step = steps[index];
    const bool is_paused = has_paused_id && index == paused;

    agent::history::PersistedToolCall call;
    // Numbers by `n`, not by the step index: with exchanges at steps 1 and 3, the second id starts
    // with "rf1-".
    call.tool_call_id = is_paused ? *paused_call_id : made_up_tool_call_id(paused_run, n, turn.assistant_message_id);
    call.tool_name = step.name();
    call.arguments = parse_arguments(turn, step.arguments());

    agent::history::PersistedToolResult result;
    result.tool_call_id = call.tool_call_id;
    if (is_paused) {
      result.status = kPaused;
      result.output = kAwaitingApproval;
    } else {
      result.status = kCompleted;
      // In a paused run, a call other than the paused one that has no output is stored with a
      // fixed text in place of an empty result. Other output is limited in length before it is
      // stored.
      result.output = paused_run && step.content().empty()
                          ? std::string(kNotRunText)
                          : agent::history::truncate_tool_result(step.content(), agent::history::kToolResultLimit);
    }

    PersistedExchange exchange{agent::history::write_tool_call(call), agent::history::write_tool_result(result)};
    // The request takes its arguments by move, so it gets copies; `exchange` has to stay whole for
    // the result list.
    std::string session_id = turn.session_id;
    std::string call_content = exchange.call;
    std::string parent = turn.assistant_message_id;
    std::string call_kind(kToolCallKind);
    auto call_row = co_await client.create_assistant_message(std::move(session_id), std::move(call_content),
                                                             std::move(parent), std::move(call_kind));
    if (!call_row) {
      log::warn(kTarget, kToolCallRowFailed,
                {{"error", call_row.error().chain()},
                 {"session_id", turn.session_id},
                 {"assistant_id", turn.assistant_message_id},
                 {"step_index", index}});
      // Skips the result row as well, so that no result is stored without its call.
      continue;
    }
    session_id = turn.session_id;
    std::string result_content = exchange.result;
    parent = turn.assistant_message_id;
    std::string result_kind(kToolResultKind);
    auto result_row = co_await client.create_assistant_message(std::move(session_id), std::move(result_content),
                                                               std::move(parent), std::move(result_kind));
    if (!result_row) {
      log::warn(kTarget, kToolResultRowFailed,
                {{"error", result_row.error().chain()},
                 {"session_id", turn.session_id},
                 {"assistant_id", turn.assistant_message_id},
                 {"step_index", index}});
      // The call row is already stored at this point and stays there. The pair is left out of the
      // return value all the same, which therefore lists complete pairs only.
      continue;
    }
    out.push_back(std::move(exchange));
  }
  co_return out;
}

// Announces a failed run to listeners. Neither an event that can't be built nor one that can't be
// sent reaches the caller; both end in the error log.
awaitable<void> publish_agent_end_failed(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                         std::string content, std::string error) {
  if (turn.assistant_message_id.empty()) co_return;
  std::string event;
  try {
    event = agent_end_failed_json(turn, content, error);
  } catch (const std::exception& e) {
    log::error(kTarget, kAgentEndNotSerialized, {{"error", e.what()}, {"session_id", turn.session_id}});
    co_return;
  }
  auto published = co_await client.publish_agent_event(std::move(event));
  if (!published) {
    log::error(kTarget, kAgentEndNotPublished,
               {{"error", published.error().chain()},
                {"session_id", turn.session_id},
                {"assistant_id", turn.assistant_message_id}});
  }
}

// Closes a run that failed with nothing but an error text, which serves as the message content and
// as both the content and the error of the event. The rejection report comes first and does not
// depend on the turn having a message id.
awaitable<void> finalize_failed_run(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                    std::string failure) {
  llm_key::report_rejection(failure);
  std::string status(kStopped);
  std::string content = failure;
  // A status update that fails is only logged there, so the event below is published in either
  // case.
  co_await finalize_assistant_message(client, turn, std::move(status), std::move(content));
  // Copied before the call, not inside it: the next line moves `failure`, and the order in which
  // arguments are evaluated is not fixed.
  std::string error = failure;
  co_await publish_agent_end_failed(client, turn, std::move(failure), std::move(error));
}

// Finishes the message and bills its usage in one request. A missing message id counts as success
// and bills nothing. The content is shared, not copied, and may be null, which is logged as length
// 0.
awaitable<Status> finalize_with_usage(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                      std::string status, std::shared_ptr<const std::string> content,
                                      std::string model, RunUsage usage, std::string provider) {
  if (turn.assistant_message_id.empty()) {
    log::debug(kTarget, kSkipFinalize, {{"session_id", turn.session_id}});
    co_return Status{};
  }
  log::debug(kTarget, kFinalizingUsage,
             {{"session_id", turn.session_id},
              {"message_id", turn.assistant_message_id},
              {"status", status},
              {"model", model},
              {"provider", provider},
              {"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens},
              {"cache_read_tokens", usage.cache_read_tokens},
              {"cache_write_tokens", usage.cache_write_tokens},
              {"reasoning_tokens", usage.reasoning_tokens},
              {"content_len", content ? content->size() : 0}});
  // Status, model and provider are moved from here, so the log line above has to stay in front of
  // it. `completed` is true whatever the status says.
  proto::FinalizeMessageRequest request = manager::finalize_request({.session_id = turn.session_id,
                                                                     .message_id = turn.assistant_message_id,
                                                                     .status = std::move(status),
                                                                     .content = {},  // lent below
                                                                     .completed = true,
                                                                     .user_id = turn.user_id,
                                                                     .model = std::move(model),
                                                                     .provider = std::move(provider),
                                                                     .usage = usage});
  // The text goes along as a shared pointer next to the request, whose own content field was left
  // empty above.
  auto finalized = co_await manager::settle_finalize_message(client, std::move(request), std::move(content));
  if (!finalized) {
    log::warn(kTarget, kUsageFailed,
              {{"error", finalized.error().chain()},
               {"session_id", turn.session_id},
               {"assistant_id", turn.assistant_message_id}});
    // The caller gets the short message with this prefix, while the full error chain goes to the
    // log. The drain tests match the prefix text.
    co_return fail(fmt::format("finalize_message rpc failed: {}", finalized.error().message()));
  }
  co_return Status{};
}

}  // namespace tolvo::runner
