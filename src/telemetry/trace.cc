#include "src/telemetry/trace.h"

#include "src/telemetry/reporting_layer.h"

namespace tolvo::telemetry {
namespace {

constexpr char kTraceHeader[] = "sentry-trace";
constexpr char kOk[] = "ok";
constexpr char kInternalError[] = "internal_error";

}  // namespace

std::optional<TraceHeaders> current_trace_headers() {
  const auto client = current_client();
  if (!client) return std::nullopt;
  return TraceHeaders{{kTraceHeader, client->scope_trace_header()}};
}

void PendingTrace::capture() {
  std::optional<TraceHeaders> h = current_trace_headers();
  if (!h) return;
  std::lock_guard lock(mu_);
  headers_ = std::move(h);
}

std::optional<TraceHeaders> PendingTrace::take() {
  std::lock_guard lock(mu_);
  return std::exchange(headers_, std::nullopt);
}

SpanRef start_transaction(std::string_view name, std::string_view op, const Tags& tags,
                          const std::optional<TraceHeaders>& headers) {
  const auto client = current_client();
  if (!client) return std::nullopt;
  const auto context = reporting::TransactionContext::continue_from_headers(
      std::string(name), std::string(op), headers.value_or(TraceHeaders{}));
  reporting::Span tx = client->start_transaction(context);
  for (const auto& [k, v] : tags) tx.set_tag(k, v);
  return tx;
}

void finish_transaction(const SpanRef& tx, bool ok) {
  if (!tx) return;
  tx->set_status(ok ? kOk : kInternalError);
  tx->finish();
}

SpanRef child_span(const SpanRef& parent, std::string_view op, std::string_view description) {
  if (!parent) return std::nullopt;
  return parent->start_child(std::string(op), std::string(description));
}

}  // namespace tolvo::telemetry
