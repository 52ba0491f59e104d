/*
 * Ties traces to the current hub; without one, nothing is started and callers get an empty
 * optional. For a run, in_transaction() calls open_run(), runs the work on the executor from
 * bind_run() and then hands the outcome to close_run(). Because open_run() sets the transaction as
 * the derived hub's span, child_span() called inside the work finds it as its parent.
 */
#include "src/telemetry/trace.h"

#include "src/telemetry/hub.h"

namespace tolvo::telemetry {
namespace {

constexpr char kOk[] = "ok";
constexpr char kInternalError[] = "internal_error";

}  // namespace

std::optional<TraceHeaders> current_trace_headers() {
  const std::shared_ptr<reporting::Hub> hub = current_hub();
  if (!hub) return std::nullopt;
  return hub->trace_headers();
}

void PendingTrace::capture() {
  std::optional<TraceHeaders> h = current_trace_headers();
  if (!h) return;
  // Locked only once the headers are read, so mu_ is not held during the hub call. A second
  // capture before a take() replaces the first.
  std::lock_guard lock(mu_);
  headers_ = std::move(h);
}

std::optional<TraceHeaders> PendingTrace::take() {
  std::lock_guard lock(mu_);
  // A plain move would leave the optional engaged with a moved-from list, and the next take()
  // would return that instead of nothing.
  return std::exchange(headers_, std::nullopt);
}

SpanRef child_span(std::string_view op, std::string_view description) {
  const std::shared_ptr<reporting::Hub> hub = current_hub();
  if (!hub) return std::nullopt;
  const std::optional<reporting::Span> parent = hub->span();
  if (!parent) return std::nullopt;
  return parent->start_child(std::string(op), std::string(description));
}

namespace detail {

std::optional<RunScope> open_run(std::string_view name, std::string_view op, const Tags& tags,
                                 const std::optional<TraceHeaders>& headers) {
  const std::shared_ptr<reporting::Hub> current = current_hub();
  if (!current) return std::nullopt;
  std::shared_ptr<reporting::Hub> hub = current->derive();
  const auto context = reporting::TransactionContext::continue_from_headers(
      std::string(name), std::string(op), headers.value_or(TraceHeaders{}));
  reporting::Span tx = hub->start_transaction(context);
  for (const auto& [k, v] : tags) tx.set_tag(k, v);
  hub->set_span(tx);
  return RunScope{std::move(hub), std::move(tx)};
}

void close_run(const RunScope& run, bool ok) {
  run.transaction.set_status(ok ? kOk : kInternalError);
  run.transaction.finish();
}

boost::asio::any_io_executor bind_run(boost::asio::any_io_executor ex, const RunScope& run) {
  return bind_hub(std::move(ex), run.hub);
}

}  // namespace detail
}  // namespace tolvo::telemetry
