// The error-reporting client: builds events, breadcrumbs, log records and
// transactions for one DSN and hands them to the background sender.
//
// Created once by the process set-up and shared by handle; every method is
// safe from any thread and never blocks on the network. What a report
// carries besides its own data (tags, breadcrumbs, the trace) comes from the
// scope it is made on: hubs (hub.h) hold the scopes and call the client.
#ifndef TOLVO_LIB_REPORTING_CLIENT_H_
#define TOLVO_LIB_REPORTING_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/reporting/dsn.h"
#include "lib/reporting/protocol.h"
#include "lib/reporting/scope.h"
#include "lib/reporting/span.h"
#include "lib/reporting/transport.h"

namespace tolvo::reporting {

inline constexpr std::string_view kSdkName = "tolvo.reporting";
inline constexpr std::string_view kSdkVersion = "0.1.0";

struct Options {
  Dsn dsn;
  std::string environment;
  std::string release;
  std::string server_name;
  double traces_sample_rate = 0;
  bool enable_logs = false;
  size_t max_breadcrumbs = 100;
  // Applied to each event before it is sent; false drops it.
  std::function<bool(Event&)> before_send;
  // Applied to each log record before it is sent; false drops it.
  std::function<bool(LogRecord&)> before_send_log;
  TransportOptions transport;  // url and auth are filled from the DSN
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts a client and its sender thread.
  static std::shared_ptr<Client> create(Options options);
  ~Client();

  // Sends an error event with `scope`'s tags, breadcrumbs and trace.
  void capture_event(Event event, const Scope& scope);
  // Sends a log record naming `scope`'s trace and span (when log records
  // are enabled).
  void capture_log(LogRecord record, const Scope& scope);
  // Starts a transaction that carries `tags` besides its own; sampled by
  // the context's flag, else by the rate.
  Span start_transaction(const TransactionContext& context, Pairs tags = {});

  // Waits at most `timeout` for what is queued to be sent.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout`, then stops sending for good.
  void close(std::chrono::milliseconds timeout);

  const Options& options() const { return options_; }

 private:
  friend class Span;
  explicit Client(Options options);
  Json base_payload(const Pairs& tags) const;  // environment, release, server name, sdk, tags
  void send_transaction(Json payload, const Json& trace);

  Options options_;
  Transport transport_;
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_CLIENT_H_
