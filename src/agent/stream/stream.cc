/*
 * Starts a run and hands its events to the consumer through one bounded channel shared by the run
 * task, the watcher and the AgentStream. The run task sends the events; the watcher joins it and
 * then sends the empty value that marks the end. On the receiving side, next() and has_pending()
 * share a one-event buffer, so looking ahead neither loses nor reorders events. The budget and
 * deadline helpers serve the run task's waits.
 */
#include "src/agent/stream/stream.h"

#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/agent/stream/run_task.h"
#include "src/agent/tool_media/tracker.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::stream {

namespace asio = boost::asio;
using asio::awaitable;
using event::AgentEvent;
using Seconds = std::chrono::duration<uint64_t>;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::stream";
constexpr std::string_view kSpawning = "spawning streaming agent task";
constexpr std::string_view kPanicked = "agent task panicked";

constexpr Seconds kToolWaitExtra{60};

// Reports a crash of the run task once, then ends the consumer's stream.
awaitable<void> watcher(runtime::TaskHandle<void> run, std::shared_ptr<AgentEventChannel> events) {
  Status ended = co_await run.join();
  // A failure other than TaskFailed adds no error event; the end mark below is sent either way, so
  // the consumer's next() does not wait forever.
  if (!ended && ended.error().find<runtime::TaskFailed>() != nullptr) {
    log::error(kTarget, kPanicked, {{"error", ended.error().chain()}});
    std::optional<AgentEvent> crash(AgentEvent{AgentEvent::Error{kInternalError}});
    co_await send_to(*events, std::move(crash));
  }
  std::optional<AgentEvent> end;
  co_await send_to(*events, std::move(end));
}

}  // namespace

StreamSettings StreamSettings::from(const config::Settings& settings) {
  return StreamSettings{settings.stream_idle_timeout, settings.tool_call_wait_timeout, runtime::shared_real_clock()};
}

Seconds item_budget(const StreamSettings& s, bool tools_in_flight) {
  if (!tools_in_flight) return s.stream_idle_timeout;
  const uint64_t wait = s.tool_call_wait_timeout.count();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Compares before adding, so the sum cannot wrap: 300 s gives 360 s, while a wait within 60 s of
  // the maximum gives the maximum.
  return Seconds(wait > max - kToolWaitExtra.count() ? max : wait + kToolWaitExtra.count());
}

std::optional<runtime::Clock::time_point> item_deadline(runtime::Clock::time_point now, Seconds budget) {
  const runtime::Clock::time_point deadline = runtime::saturating_deadline(now, budget);
  // The saturated value stands for "no deadline".
  if (deadline == runtime::Clock::time_point::max()) return std::nullopt;
  return deadline;
}

AgentStream::~AgentStream() {
  // events_ is null in a moved-from stream.
  if (events_) events_->close();
}

awaitable<std::optional<AgentEvent>> AgentStream::next() {
  if (ahead_) {
    std::optional<AgentEvent> ev = std::move(ahead_);
    // Moving from an optional leaves it engaged, so without the reset the next call would return a
    // moved-from event.
    ahead_.reset();
    co_return ev;
  }
  if (ended_) co_return std::nullopt;
  auto [ec, ev] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !ev) {
    // Remembered because nothing follows the end mark: another receive on the open channel would
    // wait forever.
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(ev);
}

bool AgentStream::has_pending() {
  if (ahead_) return true;
  if (ended_) return false;
  // The handler runs inside this call, and only if something is ready, so capturing this is
  // enough. An end mark sets ended_ and does not count as pending.
  events_->try_receive([this](boost::system::error_code ec, std::optional<AgentEvent> ev) {
    if (ec || !ev) {
      ended_ = true;
    } else {
      ahead_ = std::move(ev);
    }
  });
  return ahead_.has_value();
}

AgentStream spawn_stream(const asio::any_io_executor& ex, StreamArgs args, StreamSettings settings) {
  auto events = std::make_shared<AgentEventChannel>(ex, kAgentEventCapacity);
  log::debug(kTarget, kSpawning, {{"history_len", args.history.size()}, {"is_subagent", args.parent.has_value()}});
  tool_media::TrackingExecutor tracked = tool_media::make_tracking_executor(ex);
  std::shared_ptr<tool_media::Tracker> tracker = tracked.tracker();
  runtime::TaskHandle<void> run = runtime::spawn(
      tracked, tool_media::scope_tool_media(std::move(tracker), run_task(std::move(args), std::move(settings), events,
                                                                        tracked, ex)));
  // Taken before run moves into the watcher. Aborting stops the run task alone; the watcher still
  // sends the end mark.
  runtime::AbortHandle abort = run.abort_handle();
  runtime::spawn(ex, watcher(std::move(run), events));  // nobody awaits the watcher
  return AgentStream(std::move(events), std::move(abort));
}

}  // namespace tolvo::agent::stream
