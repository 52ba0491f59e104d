// The run task's body: one agent run from its agent_start to its last event.
// It starts the agent loop (item_source.h), turns each item into the
// consumer's agent events and the published ones (published_events.h): text
// and reasoning deltas, tool calls and their results (tool_calls.h), rejected
// turns; and ends the run on a final response, an error, the end of the
// stream or an expired deadline (agent_end), or a paused tool call (no
// agent_end). An aborted run sends nothing more: the agent loop is dropped,
// the publisher abandoned, open tool spans end as cancelled.
//
// Called by spawn_stream (stream.h), which runs it on the run's tracking
// executor beside a watcher. Threads: one task; the channel is shared with
// the consumer.
#ifndef TOLVO_SRC_AGENT_STREAM_RUN_TASK_H_
#define TOLVO_SRC_AGENT_STREAM_RUN_TASK_H_

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/agent/stream/stream.h"
#include "src/event/event.h"

namespace tolvo::agent::stream {

// Runs `args` to its end, sending the agent events to `events`. The agent
// loop and its tools run on `tracked`; the publisher and timers on `plain`.
boost::asio::awaitable<void> run_task(StreamArgs args, StreamSettings settings,
                                      std::shared_ptr<AgentEventChannel> events,
                                      boost::asio::any_io_executor tracked, boost::asio::any_io_executor plain);

// Sends `ev` (nullopt ends the stream) to the consumer, waiting for room; a
// consumer that is gone is ignored. Pass a named value: g++ 12 may destroy a
// temporary argument in a co_await's full expression twice.
boost::asio::awaitable<void> send_to(AgentEventChannel& events, std::optional<event::AgentEvent> ev);

}  // namespace tolvo::agent::stream

#endif  // TOLVO_SRC_AGENT_STREAM_RUN_TASK_H_
