// Test double of the reporting endpoint: a small HTTP/1.1 server on
// 127.0.0.1 (ephemeral port) that answers every request with 200 and
// records it. For tests only.
//
// Methods are safe from any thread; the server stops in its destructor.
#ifndef TOLVO_LIB_REPORTING_FAKE_SERVER_H_
#define TOLVO_LIB_REPORTING_FAKE_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "lib/reporting/protocol.h"

namespace tolvo::reporting {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One item of a received envelope.
struct EnvelopeItem {
  Json header;
  Json payload;
  Json envelope;  // the header of the envelope it came in
};

// Splits an envelope body into its items.
std::vector<EnvelopeItem> parse_envelope(const std::string& body);

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();

  int port() const { return port_; }
  // A DSN naming this server with `key` and project 1.
  std::string dsn(std::string_view key = "pubkey") const;

  // Waits until at least `n` requests arrived; false after `timeout`.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<RecordedRequest> requests();
  // Every envelope item received so far, in arrival order.
  std::vector<EnvelopeItem> items();
  // The received items of one type ("event", "transaction", "log").
  std::vector<EnvelopeItem> items_of(std::string_view type);

 private:
  void serve();
  void handle(UniqueFd fd);

  UniqueFd listen_fd_;
  int port_ = 0;
  UniqueFd stop_read_, stop_write_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_FAKE_SERVER_H_
