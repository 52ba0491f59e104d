// Trace hand-over from the control loop to a session's drain task, the
// transaction around each agent run and child spans for tool calls.
//
// Each run reports on a hub of its own, derived from the current one, with
// the run's transaction as its span; every step of the run (its tasks and
// the tasks they start, on whichever worker resumes them) runs with that hub
// current, so what the run logs carries its transaction and its own
// breadcrumbs, never another run's:
//
//   auto run = [&] { return run_turn(); };            // an awaitable of a Result
//   auto r = co_await telemetry::in_transaction("agent.run", "gen_ai.invoke_agent",
//       std::move(tags), pending.take(), std::move(run));
//   ...
//   auto span = telemetry::child_span("gen_ai.execute_tool", tool_name);  // inside the run
//   ...; if (span) span->finish();
//
// Pass in_transaction a named run and tags (std::move(run)): g++ 12 destroys
// a closure or a braced temporary written inside the co_await expression
// twice. Everything is a cheap no-op while reporting is off. Safe from any
// thread.
#ifndef TOLVO_SRC_TELEMETRY_TRACE_H_
#define TOLVO_SRC_TELEMETRY_TRACE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/reporting/hub.h"
#include "lib/reporting/span.h"
#include "lib/runtime/child.h"

namespace tolvo::telemetry {

using TraceHeaders = std::vector<std::pair<std::string, std::string>>;
using Tags = std::vector<std::pair<std::string, std::string>>;

// A transaction or span, or nothing while reporting is off.
using SpanRef = std::optional<reporting::Span>;

// The current trace-propagation headers: nothing while reporting is off,
// else the current hub's "sentry-trace" (naming its span, or its own trace)
// and, when its span continued one, "baggage".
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

// A child of the span on the current hub's scope; nothing when it has none
// (always while reporting is off). The caller finishes it.
SpanRef child_span(std::string_view op, std::string_view description);

namespace detail {

// A run's hub and its transaction.
struct RunScope {
  std::shared_ptr<reporting::Hub> hub;
  reporting::Span transaction;
};

// A hub derived from the current one with a transaction continuing the trace
// that `headers` name (a new one without) as its span, `tags` on it;
// nothing while reporting is off.
std::optional<RunScope> open_run(std::string_view name, std::string_view op, const Tags& tags,
                                 const std::optional<TraceHeaders>& headers);

// Finishes the run's transaction with status "ok" or "internal_error".
void close_run(const RunScope& run, bool ok);

// `ex` with the run's hub current in every job it runs.
boost::asio::any_io_executor bind_run(boost::asio::any_io_executor ex, const RunScope& run);

template <class R>
boost::asio::awaitable<std::optional<R>> as_optional(boost::asio::awaitable<R> body) {
  co_return std::optional<R>(co_await std::move(body));
}

}  // namespace detail

// Runs `run()`, which returns an awaitable of a Result (or Status), inside
// the transaction `name` with operation `op` and `tags`, on a hub of its own
// (above), and returns its result unchanged; the transaction's status
// follows has_value(). Co_await it at once. A run aborted mid-way unwinds
// through here and leaves its transaction unfinished, unsent.
template <class Run>
auto in_transaction(std::string name, std::string op, Tags tags, std::optional<TraceHeaders> headers, Run run)
    -> decltype(run()) {
  std::optional<detail::RunScope> scope = detail::open_run(name, op, tags, headers);
  if (!scope) co_return co_await run();
  boost::asio::any_io_executor ex = detail::bind_run(co_await boost::asio::this_coro::executor, *scope);
  auto result = co_await runtime::spawn_child(ex, detail::as_optional(run()))(boost::asio::use_awaitable);
  detail::close_run(*scope, result->has_value());
  co_return std::move(*result);
}

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_TRACE_H_
