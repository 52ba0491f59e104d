// A hub: a client and the scope its reports carry. The process has one;
// each unit of work that must report on its own (an agent run) derives one
// from the current hub, so that what it records stays in it: breadcrumbs and
// tags set on a derived hub never reach the hub it came from, nor a sibling.
//
//   auto run = process_hub->derive();
//   Span tx = run->start_transaction(context);
//   run->set_span(tx);
//   run->add_breadcrumb(...);   // only this run's events carry it
//   run->capture_event(...);    // names tx in its trace context
//
// Thread safety: every method may be called from any thread; the scope has
// its own mutex, held for one change or one report.
#ifndef TOLVO_LIB_REPORTING_HUB_H_
#define TOLVO_LIB_REPORTING_HUB_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/reporting/client.h"
#include "lib/reporting/scope.h"

namespace tolvo::reporting {

inline constexpr std::string_view kTraceHeader = "sentry-trace";
inline constexpr std::string_view kBaggageHeader = "baggage";

class Hub {
 public:
  // A hub of `client` with an empty scope and a trace of its own.
  explicit Hub(std::shared_ptr<Client> client);

  // A new hub of the same client whose scope starts as a copy of this one's.
  std::shared_ptr<Hub> derive() const;

  const std::shared_ptr<Client>& client() const { return client_; }

  // Sets a tag on the scope: sent with every later event and transaction.
  void set_tag(std::string key, std::string value);
  // Records a breadcrumb; the oldest is forgotten past the client's limit.
  void add_breadcrumb(Breadcrumb crumb);
  // Makes `span` the scope's span in progress (nothing: none).
  void set_span(std::optional<Span> span);
  std::optional<Span> span() const;

  // Sends an error event with the scope's tags, breadcrumbs and trace.
  void capture_event(Event event) const;
  // Sends a log record naming the scope's trace and span.
  void capture_log(LogRecord record) const;
  // Starts a transaction that will carry the scope's tags.
  Span start_transaction(const TransactionContext& context) const;

  // The trace-propagation headers of the scope: "sentry-trace" naming its
  // span (or its own trace without one), and "baggage" when the span's
  // transaction continued one.
  Pairs trace_headers() const;

 private:
  Hub(std::shared_ptr<Client> client, Scope scope);

  const std::shared_ptr<Client> client_;
  mutable std::mutex mu_;
  Scope scope_;  // guarded by mu_
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_HUB_H_
