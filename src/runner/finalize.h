// What a run leaves behind in the workspace manager: the final status of the
// turn's assistant message, snapshots of the run record, the tool exchanges
// stored as session rows, the usage finalisation of a completed run, and the
// failed agent_end of a run that did not complete.
//
// The run event drain calls these while it consumes a run's events;
// run_session calls them for runs stopped or cancelled outside the drain, and
// the set-up phases call finalize_failed_run before they return a failure.
// Only finalize_with_usage reports an error; every other failure is logged
// and the caller goes on.
//
// Each operation awaits its calls one after the other on the caller's task,
// so the rows of one run reach the workspace manager in call order. The
// caller keeps `client`, the turn and the steps alive until the call returns.
#ifndef TOLVO_SRC_RUNNER_FINALIZE_H_
#define TOLVO_SRC_RUNNER_FINALIZE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "src/manager/finalize_request.h"
#include "src/runner/agent_runner.h"
#include "src/agent/run_steps.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::runner {

// The output stored for the paused call of a paused run.
inline constexpr std::string_view kAwaitingApproval = "awaiting approval";
// The output stored, in a paused run, for a call that has no result.
inline constexpr std::string_view kNotRunText =
    "Not run: an earlier call in this reply is waiting for the user. Call it again after the answer if it is "
    "still needed.";

// One stored tool exchange: the contents of its tool_call and tool_result rows.
struct PersistedExchange {
  std::string call;
  std::string result;

  bool operator==(const PersistedExchange&) const = default;
};

// The token counts a completed run is billed with.
using RunUsage = manager::TokenUsage;

// Sets the status and content of the turn's assistant message (none: a debug
// line and nothing sent).
boost::asio::awaitable<void> finalize_assistant_message(manager::WorkspaceManagerClient& client,
                                                        const SessionTurn& turn, std::string status,
                                                        std::string content);

// Upserts the run record with steps_for_persist(steps, keep_open_call),
// `content` and the turn's trace (`cuts`: what the steps hold cut, see
// agent::run_steps::HeldCuts); nothing without steps, an assistant
// message, or anything left to store.
boost::asio::awaitable<void> persist_agent_run_snapshot(manager::WorkspaceManagerClient& client,
                                                        const SessionTurn& turn, const agent::run_steps::Steps& steps,
                                                        std::string content, bool keep_open_call,
                                                        std::span<const size_t> cuts = {});

// persist_agent_run_snapshot with an empty content.
boost::asio::awaitable<void> persist_completed_steps(manager::WorkspaceManagerClient& client,
                                                     const SessionTurn& turn, const agent::run_steps::Steps& steps,
                                                     bool keep_open_call);

// Stores each tool call (load_skill calls excepted) as a tool_call row and a
// tool_result row under the assistant message. `paused_call_id`, when given,
// marks a paused run: its paused step (`paused_step` when that is a stored
// call, else the last one) is stored "paused" under that id. Returns the
// exchanges whose two rows were both stored, in step order.
boost::asio::awaitable<std::vector<PersistedExchange>> persist_tool_exchanges(
    manager::WorkspaceManagerClient& client, const SessionTurn& turn, const agent::run_steps::Steps& steps,
    std::optional<size_t> paused_step, std::optional<std::string> paused_call_id);

// Publishes the agent_end event of a run that did not complete (nothing
// without an assistant message).
boost::asio::awaitable<void> publish_agent_end_failed(manager::WorkspaceManagerClient& client,
                                                      const SessionTurn& turn, std::string content,
                                                      std::string error);

// Ends a run that failed before its agent started: reports a rejected LLM
// key, marks the assistant message "stopped" with `failure` and publishes
// agent_end with `failure` as content and error.
boost::asio::awaitable<void> finalize_failed_run(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                                 std::string failure);

// FinalizeMessage of a completed run with its usage, billed to `provider`
// (nothing without an assistant message); `content`, the answer, is read
// where it is held. Fails with "finalize_message rpc failed: {}".
boost::asio::awaitable<Status> finalize_with_usage(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                                   std::string status, std::shared_ptr<const std::string> content,
                                                   std::string model, RunUsage usage, std::string provider);

// The id of the `n`-th stored tool call of a run that has none of its own:
// "pf" (paused run) or "rf", n, "-", the assistant message id without "-".
std::string made_up_tool_call_id(bool paused_run, size_t n, std::string_view assistant_message_id);

// The compact agent_end event of a failed run.
std::string agent_end_failed_json(const SessionTurn& turn, std::string_view content, std::string_view error);


}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_FINALIZE_H_
