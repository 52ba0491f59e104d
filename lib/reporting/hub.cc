/*
 * Keeps a scope of tags, breadcrumbs and the span in progress behind a mutex and lends it to the
 * client for each event or log record. Deriving copies that scope, so hubs go their own ways from
 * there while sharing the client. Captures call the client with the mutex held, so a call back
 * into the same hub from there would deadlock.
 */
#include "lib/reporting/hub.h"

#include <utility>

namespace tolvo::reporting {

Hub::Hub(std::shared_ptr<Client> client)
    : Hub(std::move(client), Scope{.trace_id = new_uuid_hex(), .span_id = new_span_id()}) {}

Hub::Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

std::shared_ptr<Hub> Hub::derive() const {
  std::lock_guard lock(mu_);
  // The copied span is a handle, so both hubs then name the same span.
  return std::shared_ptr<Hub>(new Hub(client_, scope_));
}

void Hub::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  for (auto& [k, v] : scope_.tags) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  scope_.tags.emplace_back(std::move(key), std::move(value));
}

void Hub::add_breadcrumb(Breadcrumb crumb) {
  if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
  const size_t limit = client_->options().max_breadcrumbs;
  std::lock_guard lock(mu_);
  // Has to come before the loop: with a limit of 0 the condition holds even for an empty deque,
  // and pop_front() on that is undefined.
  if (limit == 0) return;
  while (scope_.breadcrumbs.size() >= limit) scope_.breadcrumbs.pop_front();
  scope_.breadcrumbs.push_back(std::move(crumb));
}

void Hub::set_span(std::optional<Span> span) {
  std::lock_guard lock(mu_);
  scope_.span = std::move(span);
}

std::optional<Span> Hub::span() const {
  std::lock_guard lock(mu_);
  return scope_.span;
}

void Hub::capture_event(Event event) const {
  std::lock_guard lock(mu_);
  client_->capture_event(std::move(event), scope_);
}

void Hub::capture_log(LogRecord record) const {
  std::lock_guard lock(mu_);
  client_->capture_log(std::move(record), scope_);
}

Span Hub::start_transaction(const TransactionContext& context) const {
  Pairs tags;
  {
    // Copies the tags and lets go of the mutex before calling the client; tags set later don't
    // reach this transaction.
    std::lock_guard lock(mu_);
    tags = scope_.tags;
  }
  return client_->start_transaction(context, std::move(tags));
}

Pairs Hub::trace_headers() const {
  std::lock_guard lock(mu_);
  // Carries no sampling flag, so continue_from_headers() on the other end leaves `sampled` unset.
  if (!scope_.span) return {{std::string(kTraceHeader), scope_.trace_id + "-" + scope_.span_id}};
  Pairs headers = {{std::string(kTraceHeader), scope_.span->trace_header()}};
  if (const std::string& baggage = scope_.span->baggage(); !baggage.empty()) {
    headers.emplace_back(std::string(kBaggageHeader), baggage);
  }
  return headers;
}

}  // namespace tolvo::reporting
