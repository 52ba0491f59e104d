// Trace hand-over from the control loop to a session's drain task, the
// transaction around each agent run and child spans for tool calls.
//
// A run's transaction is passed to the run explicitly (tasks move between
// worker threads, so there is no thread-local "current span"):
//
//   auto r = telemetry::in_transaction("agent.run", "gen_ai.invoke_agent",
//       {{"session_id", sid}, {"message_id", mid}}, pending.take(),
//       [&](const telemetry::SpanRef& tx) { return run_turn(tx); });
//   ...
//   auto span = telemetry::child_span(tx, "gen_ai.execute_tool", tool_name);
//   ...; if (span) span->finish();
//
// In a coroutine, in_transaction_async does the same around a co_await; pass
// it a named run and tags (std::move(run)): g++ 12 destroys a closure or a
// braced temporary written inside the co_await expression twice.
// Everything is a cheap no-op while reporting is off. Safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_TRACE_H_
#define TOLVO_SRC_TELEMETRY_TRACE_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/reporting/span.h"

namespace tolvo::telemetry {

using TraceHeaders = std::vector<std::pair<std::string, std::string>>;
using Tags = std::vector<std::pair<std::string, std::string>>;

// A transaction or span, or nothing while reporting is off.
using SpanRef = std::optional<reporting::Span>;

// The current trace-propagation headers: nothing while reporting is off,
// else the single "sentry-trace" header of the process scope's trace.
std::optional<TraceHeaders> current_trace_headers();

// The latest trace headers captured for one warm session. The control loop
// captures on each ping; the drain task takes before each run.
class PendingTrace {
 public:
  // Stores the current trace headers; keeps the stored ones when there are none.
  void capture();
  // Moves the stored headers out.
  std::optional<TraceHeaders> take();

 private:
  std::mutex mu_;
  std::optional<TraceHeaders> headers_;  // guarded by mu_
};

// Starts a transaction continuing the trace that `headers` name (a new one
// without), with `tags` on it; nothing while reporting is off.
SpanRef start_transaction(std::string_view name, std::string_view op, const Tags& tags,
                          const std::optional<TraceHeaders>& headers);

// Finishes `tx` with status "ok" or "internal_error".
void finish_transaction(const SpanRef& tx, bool ok);

// Runs `run(tx)` inside a transaction and returns its result (a Result or
// Status) unchanged; the transaction's status follows has_value().
template <class Run>
auto in_transaction(std::string_view name, std::string_view op, const Tags& tags,
                    const std::optional<TraceHeaders>& headers, Run&& run) {
  const SpanRef tx = start_transaction(name, op, tags, headers);
  auto result = std::forward<Run>(run)(tx);
  finish_transaction(tx, result.has_value());
  return result;
}

namespace detail {
template <class Run>
auto finish_after(SpanRef tx, Run run) -> decltype(run(std::declval<const SpanRef&>())) {
  auto result = co_await run(tx);
  finish_transaction(tx, result.has_value());
  co_return result;
}
}  // namespace detail

// The same for a coroutine: `run(tx)` returns an awaitable of a Result (for
// example boost::asio::awaitable<Status>), and so does this; co_await it at
// once. A run aborted mid-way leaves its transaction unfinished, unsent.
template <class Run>
auto in_transaction_async(std::string_view name, std::string_view op, const Tags& tags,
                          const std::optional<TraceHeaders>& headers, Run run) {
  return detail::finish_after(start_transaction(name, op, tags, headers), std::move(run));
}

// A child of `parent` (nothing when `parent` is nothing). The caller finishes it.
SpanRef child_span(const SpanRef& parent, std::string_view op, std::string_view description);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_TRACE_H_
