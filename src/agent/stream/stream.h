// The run task: one agent run (a chat turn, or a child run of a subagent) in
// a task of its own.
//
// spawn_stream() starts the run task and its watcher and returns an
// AgentStream: the receiving end of the run's agent events and a handle that
// aborts the run. The run task drives the agent loop over the prompt and
// history, turns every item into agent events and published events (text
// batched; calls announced; the results of tools whose descriptor says they
// can pause or deny classified paused, denied or ordinary, every other
// result ordinary),
// enforces the idle deadlines, and ends on a final response, an error, the
// end of the stream (or an expired deadline) or a paused tool call. The
// watcher turns a crash of the run task into one error event. Tool-media
// files stored during the run are deleted when the run task ends, however
// it ends. An aborted run sends nothing more. Inside a reported run
// (telemetry::in_transaction), each tool call is a child span
// ("gen_ai.execute_tool") of the run's transaction from its registration to
// its result ("cancelled" when the run ends first); a child run's calls are
// spans of its parent's.
//
// Threads: spawn_stream from any task of the runtime; an AgentStream belongs
// to its consumer.
#ifndef TOLVO_SRC_AGENT_STREAM_STREAM_H_
#define TOLVO_SRC_AGENT_STREAM_STREAM_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/llm/agent.h"
#include "lib/runtime/clock.h"
#include "src/config/settings.h"
#include "lib/runtime/task.h"
#include "src/event/event.h"
#include "src/manager/client.h"

namespace tolvo::agent::stream {

inline constexpr size_t kAgentEventCapacity = 1024;
inline constexpr char kStreamEnded[] = "Stream ended without final response";
inline constexpr char kEmptyResponse[] = "The model returned an empty response. Please retry.";
inline constexpr char kInternalError[] = "The agent stopped on an internal error";

// The run, moved into the run task.
struct StreamArgs {
  std::shared_ptr<const llm::Agent> agent;
  llm::Message prompt;
  std::vector<llm::Message> history;
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::string session_id;
  std::string message_id;
  std::string in_reply_to;  // empty for child runs
  std::optional<event::ParentLink> parent;
  // The consumer keeps the text of the deltas until the final response:
  // AgentEvent::Done carries `release`, and agent_end waits for it (at most
  // kReleaseWait).
  bool keeps_streamed_text = false;
  // Where the run's publisher keeps the rooms of sent events and of the
  // consumer's text (QueuedText::spare); none: rooms of the run's own.
  std::shared_ptr<SpareTexts> rooms{};
};

// How long the run task waits for a consumer's release before agent_end.
inline constexpr std::chrono::seconds kReleaseWait{2};

// Where the run task takes its time and budgets from.
struct StreamSettings {
  std::chrono::duration<uint64_t> stream_idle_timeout;     // no tool in flight
  std::chrono::duration<uint64_t> tool_call_wait_timeout;  // a tool in flight (60 s are added)
  std::shared_ptr<runtime::Clock> clock;

  // The host's two timeouts and the real clock.
  static StreamSettings from(const config::Settings& settings);
};

// The wait for one item: the tool wait plus 60 s (saturating) while a tool
// call is in flight, else the idle timeout.
std::chrono::duration<uint64_t> item_budget(const StreamSettings& s, bool tools_in_flight);

// now + budget; none when that overflows the clock.
std::optional<runtime::Clock::time_point> item_deadline(runtime::Clock::time_point now,
                                                        std::chrono::duration<uint64_t> budget);

using AgentEventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<event::AgentEvent>)>;

class AgentStream {
 public:
  AgentStream(std::shared_ptr<AgentEventChannel> events, runtime::AbortHandle run)
      : events_(std::move(events)), run_(std::move(run)) {}
  AgentStream(AgentStream&&) noexcept = default;
  AgentStream& operator=(AgentStream&&) noexcept = default;
  // Dropping the stream does not stop the run: later sends are dropped.
  ~AgentStream();

  // The next event; nullopt once the run task and the watcher have ended.
  boost::asio::awaitable<std::optional<event::AgentEvent>> next();

  // Whether an event is waiting now (next() would not suspend for it); does
  // not wait. An ended or closed stream has none.
  bool has_pending();

  // Cancels the run task at its next suspension point.
  const runtime::AbortHandle& abort_handle() const { return run_; }

 private:
  std::shared_ptr<AgentEventChannel> events_;
  runtime::AbortHandle run_;
  std::optional<event::AgentEvent> ahead_;  // taken by has_pending, returned by next first
  bool ended_ = false;
};

// Starts the run task and its watcher on `ex` (the runtime's executor) and
// returns at once.
AgentStream spawn_stream(const boost::asio::any_io_executor& ex, StreamArgs args, StreamSettings settings);

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_STREAM_H_
