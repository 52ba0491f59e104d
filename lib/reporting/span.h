// Performance tracing: a transaction (the root span of one unit of work)
// and its child spans. A Span is a cheap shared handle; a finished
// transaction is sent with the children finished before it (the first
// kMaxSpans of them), when sampled.
//
// All methods are safe from any thread; a span's data has its own mutex.
#ifndef TOLVO_LIB_REPORTING_SPAN_H_
#define TOLVO_LIB_REPORTING_SPAN_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/reporting/protocol.h"

namespace tolvo::reporting {

class Client;

// Finished children a transaction keeps; later ones are dropped.
inline constexpr size_t kMaxSpans = 1000;

// What a transaction starts from: its name and operation and, when it
// continues a trace, the incoming trace id, parent span, sampling flag and
// baggage.
struct TransactionContext {
  std::string name{};
  std::string op{};
  std::string trace_id{};        // empty: a new trace
  std::string parent_span_id{};  // empty: a root
  std::optional<bool> sampled{};
  std::string baggage{};  // the incoming "baggage" header, passed on as it came

  // A context continuing the trace named by the "sentry-trace" header in
  // `headers`, with the "baggage" header beside it (names match without
  // regard to case); a new trace without one.
  static TransactionContext continue_from_headers(std::string name, std::string op,
                                                  const Pairs& headers);
};

class Span {
 public:
  // A child of this span (or of this transaction).
  Span start_child(std::string op, std::string description) const;
  // Sets a tag on this span.
  void set_tag(std::string key, std::string value) const;
  // Sets a member of this span's data (a later value of the same key wins).
  void set_data(std::string key, std::string value) const;
  // Sets the status ("ok", "internal_error", ...).
  void set_status(std::string status) const;
  // Ends the span now. A transaction is then sent; a second finish does nothing.
  void finish() const;
  // The "sentry-trace" header value naming this span.
  std::string trace_header() const;
  // The baggage its transaction continued; empty for a new trace.
  const std::string& baggage() const;
  bool sampled() const;
  const std::string& trace_id() const;
  const std::string& span_id() const;

 private:
  friend class Client;
  struct Data;
  struct Transaction;
  static Span start_root(std::weak_ptr<Client> client, const TransactionContext& context,
                         bool sampled, Pairs tags);
  explicit Span(std::shared_ptr<Data> data) : data_(std::move(data)) {}
  std::shared_ptr<Data> data_;
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_SPAN_H_
