// The background sender: a bounded queue of envelopes drained by one thread
// that posts each to the endpoint with libcurl (through the proxies it is
// given; curl reads no environment). Log records queue apart and go out in
// batches.
//
// Sending never blocks or fails the caller: a full queue drops the report, an
// unreachable endpoint loses it. Every method is safe from any thread.
#ifndef TOLVO_LIB_REPORTING_TRANSPORT_H_
#define TOLVO_LIB_REPORTING_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <string>

#include "lib/http/proxies.h"
#include "lib/reporting/protocol.h"

namespace tolvo::reporting {

struct TransportOptions {
  std::string url;          // where envelopes are posted
  std::string auth_header;  // X-Sentry-Auth
  size_t capacity = 256;    // envelopes waiting; more are dropped
  size_t max_logs = 1000;   // log records waiting; more are dropped
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{10000};
  http::Proxies proxies;  // the endpoint is reached through these; none by default
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  // Stops the sender at once, dropping what is queued (call shutdown first to deliver it).
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues one envelope; false when it was dropped.
  bool send_envelope(std::string envelope);
  // Queues one log record in its wire form; false when it was dropped.
  bool send_log(Json item);

  // Waits until everything queued so far was attempted, at most `timeout`.
  // True when the queue emptied in time.
  bool flush(std::chrono::milliseconds timeout);

  // Flushes for at most `timeout`, then aborts any request in flight and
  // stops the sender. Later sends are dropped.
  void shutdown(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_TRANSPORT_H_
