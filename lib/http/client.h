// HTTP client on libcurl's multi interface, bridged to Boost.Asio awaitables.
//
// One Client owns one curl multi handle (one connection pool) driven on a
// strand of the executor it was built with: curl's sockets are watched with
// asio descriptors and its timer with an asio timer, so no thread blocks on a
// transfer. TLS uses the system trust store, proxies are the values of the
// standard proxy variables that the caller hands in (curl reads no
// environment), HTTP/2 is negotiated over TLS.
//
// Response bodies stream with back-pressure: when the reader falls behind by
// more than `max_buffered_bytes`, the transfer pauses until it catches up.
// Every wait honours the awaiting coroutine's cancellation: a terminal
// cancellation unwinds it with operation_aborted, and dropping a Response
// removes its transfer from the multi handle.
//
// A Client is shared (std::shared_ptr) and safe for concurrent requests from
// any thread. A Response belongs to one coroutine at a time.
#ifndef TOLVO_LIB_HTTP_CLIENT_H_
#define TOLVO_LIB_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/http/proxies.h"
#include "lib/http/retry.h"
#include "lib/runtime/clock.h"

namespace tolvo::http {

// The cause attached to a failure without a response: the curl error code,
// and whether a connection to the server (or proxy) was made or reused
// before it failed. A refused or timed-out connect leaves `connected` false;
// a reset or a time-out while waiting for the reply leaves it true.
struct TransportError {
  int curl_code = 0;
  bool connected = false;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bounds the whole transfer, connect to last body byte; replaces the
  // client's `timeout`. A transfer past it fails with a TransportError.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ClientOptions {
  std::vector<Header> default_headers;  // sent with every request
  std::optional<RetryOptions> retry;
  size_t max_buffered_bytes = 1 << 20;
  std::shared_ptr<runtime::Clock> clock;  // waits between retries; null: the real clock
  std::optional<std::chrono::milliseconds> timeout;          // each transfer, unless the request sets its own
  std::optional<std::chrono::milliseconds> connect_timeout;  // each connect
  // The proxies to use; none by default.
  Proxies proxies;
  // Ignore `proxies` and always connect directly: for local hosts whose
  // requests carry secrets.
  bool bypass_proxy = false;
};

// Refuses a header value holding a control character other than tab.
Status validate_header_value(std::string_view value);

// Refuses a header name that is not an HTTP token.
Status validate_header_name(std::string_view name);

// Initialises libcurl's process-wide state (about a millisecond), as the
// first Client::create would. Idempotent; any thread, any time.
void init_library();

struct Transfer;
class Driver;

// A response whose status is known and whose body is still arriving.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // stops the transfer when the body was not read to its end

  int status() const;

  // The final response head's headers in order, names as sent, values
  // trimmed of surrounding blanks.
  std::vector<Header> headers() const;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;

  // The body length the head declares (Content-Length); none when it
  // declares none or the body is chunked.
  std::optional<uint64_t> declared_length() const;

  // The next bytes of the body; nullopt once the body has ended. A transfer
  // that fails mid-body returns its error.
  boost::asio::awaitable<Result<std::optional<std::string>>> read();

  // The same into `*chunk`, which the transfer then takes back (emptied) to
  // receive into: a reader that keeps one string for all its reads passes
  // two buffers to and fro instead of a new one for each read. False once
  // the body has ended.
  boost::asio::awaitable<Result<bool>> read(std::string* chunk);

  // The rest of the body, at most `max_bytes` of it: a longer body fails
  // with BodyTooLarge, "response body larger than {max_bytes} bytes", and
  // is not read on (the caller drops the response to stop the transfer).
  boost::asio::awaitable<Result<std::string>> read_all(size_t max_bytes);

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> t);
  std::shared_ptr<Transfer> t_;
};

// The typed cause of a body past the reader's limit.
struct BodyTooLarge {
  size_t limit = 0;
};

struct FullResponse {
  int status = 0;
  std::string body;
};

class Client {
 public:
  // Builds a client; fails on an invalid default header name or value.
  static Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor ex, ClientOptions options);
  ~Client();

  // Sends `request` (retrying by the policy) and returns once the final
  // attempt's response headers have arrived.
  boost::asio::awaitable<Result<Response>> open(Request request);

  // `open` and read the whole body, at most `max_body` bytes (read_all).
  boost::asio::awaitable<Result<FullResponse>> fetch(Request request, size_t max_body);

  // Transfers currently in the multi handle (for tests and diagnostics).
  size_t active_transfers() const;

  Client(std::shared_ptr<Driver> driver, ClientOptions options);

 private:
  std::shared_ptr<Driver> driver_;
  ClientOptions options_;
  std::string retry_host_;
  std::unique_ptr<RetryBudget> budget_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace tolvo::http

#endif  // TOLVO_LIB_HTTP_CLIENT_H_
