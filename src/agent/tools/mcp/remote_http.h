// The client side of MCP's streamable HTTP transport: one POST per JSON-RPC
// message to the server's one endpoint, answered by a JSON body or by an
// event stream that carries the answer as one of its events.
//
// The transport keeps the session id of the "Mcp-Session-Id" response header
// and sends it back, sends the negotiated protocol version in
// "MCP-Protocol-Version", and renews an expired session (HTTP 404 to a
// request that carried an id) with one new handshake and one repeat. Each
// exchange is bounded by the server's time-out; there are no retries. An
// event stream is read as it arrives and the exchange ends at the first
// event that holds an answer. The transport writes no log events.
//
// Thread safety: any number of tasks may call `rpc` at once; the session
// state is behind asynchronous locks held only to copy or replace it (the
// renewal lock across a whole renewal). The HTTP client runs on the
// executor given to `connect`, which must outlive the transport.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_REMOTE_HTTP_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_REMOTE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/http/sse.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp {

namespace remote {

// Largest answer read, declared or received.
inline constexpr std::size_t kMaxResponseBytes = 32 * 1024 * 1024;

// The protocol version stored when an initialize result names none.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The answer in an event stream, read with http::SseReader (constructed
// with kMaxResponseBytes): the first event whose data, decoded as UTF-8 with
// replacement, is a JSON object with `result` or `error`. Other events
// (notifications, requests from the server, text that is not JSON) are
// skipped. `feed_sse` feeds the next chunk and gives the answer once an
// event held it; `finish_sse` ends the stream, taking an event still without
// its closing blank line as ended.
std::optional<json::OrderedJson> feed_sse(http::SseReader& reader, std::string_view chunk);
std::optional<json::OrderedJson> finish_sse(http::SseReader& reader);

// The answer message of a whole event-stream body.
// Error: "MCP remote SSE response missing result".
Result<json::OrderedJson> parse_sse_response(std::string_view body);

// The JSON-RPC message's result: "MCP remote response missing result" for a
// non-object or one with neither key; an `error` key gives its string
// `message`, else "MCP error".
Result<json::OrderedJson> message_result(json::OrderedJson message);

}  // namespace remote

class RemoteMcpTransport {
 public:
  // Builds the client (through `proxies`) and the fixed headers, then runs
  // the handshake; the transport and the initialize result. Errors: "failed to build MCP HTTP
  // client: {}", "invalid MCP header name '{}': {}", "invalid MCP header
  // value for '{}': {}", and those of `initialize`.
  static boost::asio::awaitable<Result<std::pair<RemoteMcpTransport, json::OrderedJson>>> connect(
      boost::asio::any_io_executor ex, std::string url, std::map<std::string, std::string> headers,
      std::chrono::steady_clock::duration timeout, http::Proxies proxies);

  RemoteMcpTransport(RemoteMcpTransport&&) noexcept;
  RemoteMcpTransport& operator=(RemoteMcpTransport&&) noexcept;
  ~RemoteMcpTransport();

  // The handshake: "initialize", then "notifications/initialized" (its
  // answer dropped); stores the session id and the negotiated version.
  boost::asio::awaitable<Result<json::OrderedJson>> initialize() const;

  // One request and its answer's `result`; a 404 to a request that carried
  // a session id renews the session once and repeats the request.
  boost::asio::awaitable<Result<json::OrderedJson>> rpc(std::string method, json::OrderedJson params) const;

  // "tools/call" with {"name", "arguments"}, read by results::parse_tool_call_result.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

  // The stored session id (for tests and diagnostics).
  boost::asio::awaitable<std::optional<std::string>> session_id() const;

  struct State;

 private:
  explicit RemoteMcpTransport(std::unique_ptr<State> state);

  // Sends `message` with `session`, reads the answer within one time-out:
  // the result, or the status and error of the exchange.
  struct Exchange;
  // `handshake`: a 2xx answer without a session header clears the stored id.
  boost::asio::awaitable<Exchange> exchange(const json::OrderedJson& message, std::optional<std::string> session,
                                            bool handshake) const;
  boost::asio::awaitable<Status> renew_session(std::string stale) const;

  std::unique_ptr<State> state_;
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_REMOTE_HTTP_H_
