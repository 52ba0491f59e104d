/*
 * Posts JSON-RPC messages to one MCP endpoint and turns each reply into a result or an error.
 * `connect` fills a State and runs `initialize`, whose exchanges store the session id and protocol
 * version that later requests carry. `rpc` copies the id and calls `exchange`, which sends the
 * request and passes the reply to the functions in `remote`; a 404 leads through `renew_session`
 * back to `initialize` before one repeat. Concurrent calls share the id and the version, so their
 * locks are released before any network wait, while `reinit_lock` is kept through a whole renewal.
 */
#include "src/agent/tools/mcp/remote_http.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/mutex.h"
#include "lib/runtime/timeout.h"
#include "src/agent/tools/mcp/capabilities.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/agent/tools/mcp/results.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace remote {
namespace {

constexpr std::string_view kSseMissing = "MCP remote SSE response missing result";
constexpr std::string_view kMissing = "MCP remote response missing result";
constexpr std::string_view kTooLarge = "MCP remote response is larger than 32 MB";
constexpr std::string_view kEventStream = "text/event-stream";

// Tests that a key is present, not its value, so `"result": null` counts as an answer. The message
// id is not compared: each POST has its own reply, so an event with id 7 can answer a request with
// id 1.
bool is_answer(const OrderedJson& message) {
  return message.is_object() && (message.contains("result") || message.contains("error"));
}

}  // namespace

std::optional<OrderedJson> feed_sse(http::SseReader& reader, std::string_view chunk) {
  std::optional<OrderedJson> answer;
  auto on_event = [&answer](std::string_view, std::string_view data) {
    // The callback cannot stop the reader, so later events of the same chunk still arrive here and
    // must not replace the first answer.
    if (answer) return;
    OrderedJson message = json_rpc::read_message(utf8::lossy(data));
    if (!message.is_discarded() && is_answer(message)) answer = std::move(message);
  };
  // The reader's limit is the body's: no line or event can pass it.
  (void)reader.feed(chunk, on_event);
  return answer;
}

// Call this once the body has ended without an answer. For `data: {"result":4}` with no line end,
// the first LF ends the data line and the second is the blank line that closes the event.
std::optional<OrderedJson> finish_sse(http::SseReader& reader) {
  // Ends a pending line and its event; after a CR the first LF is its pair.
  std::optional<OrderedJson> answer = feed_sse(reader, "\n\n");
  reader.finish();
  return answer;
}

// Takes the same path as a streamed reply, with the whole body as one chunk. The stream is
// finished only if no event has answered yet, so an earlier answer is kept.
Result<OrderedJson> parse_sse_response(std::string_view body) {
  http::SseReader reader(kMaxResponseBytes);
  std::optional<OrderedJson> answer = feed_sse(reader, body);
  if (!answer) answer = finish_sse(reader);
  if (!answer) return fail(std::string(kSseMissing));
  return std::move(*answer);
}

Result<OrderedJson> message_result(OrderedJson message) { return json_rpc::answer(std::move(message), kMissing); }

}  // namespace remote

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// Visible ASCII, spaces and tabs.
bool usable_session_id(std::string_view value) {
  // The bytes are read as unsigned so that those above 127 compare as greater than 0x7e; as a
  // signed char they would be negative. An empty value passes.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Keeps one entry per name, compared without regard to case. A match is replaced in place and
// takes the spelling of the new name.
void set_header(std::vector<http::Header>& headers, std::string name, std::string value) {
  for (http::Header& h : headers) {
    if (utf8::ascii_lower(h.name) == utf8::ascii_lower(name)) {
      h = {std::move(name), std::move(value)};
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

// Held through a pointer, so the locks keep their address when the transport moves. The url,
// headers, client and timeout are set in `connect` and not changed later, so they are read without
// a lock. `reinit_lock` is the outer lock: the other two are taken while it is held, never the
// reverse, and those two are not held together.
struct RemoteMcpTransport::State {
  std::string url;
  std::vector<http::Header> headers;
  std::shared_ptr<http::Client> client;
  std::chrono::steady_clock::duration timeout{};
  runtime::AsyncMutex session_lock;
  std::optional<std::string> session_id;  // guarded by session_lock
  runtime::AsyncMutex version_lock;
  std::optional<std::string> protocol_version;  // guarded by version_lock
  runtime::AsyncMutex reinit_lock;
};

// A status of -1 means that time ran out after the response head. A 2xx status can still come with
// a failed result, for instance when the body is no JSON, so success is read from `result`.
struct RemoteMcpTransport::Exchange {
  int status = 0;  // 0: no response head
  Result<OrderedJson> result;
};

RemoteMcpTransport::RemoteMcpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header. A
// moved-from transport has no state and may only be assigned to or destroyed.
RemoteMcpTransport::RemoteMcpTransport(RemoteMcpTransport&&) noexcept = default;
RemoteMcpTransport& RemoteMcpTransport::operator=(RemoteMcpTransport&&) noexcept = default;
RemoteMcpTransport::~RemoteMcpTransport() = default;

asio::awaitable<Result<std::pair<RemoteMcpTransport, OrderedJson>>> RemoteMcpTransport::connect(
    asio::any_io_executor ex, std::string url, std::map<std::string, std::string> headers,
    std::chrono::steady_clock::duration timeout, http::Proxies proxies) {
  auto state = std::make_unique<State>();
  state->url = std::move(url);
  state->timeout = timeout;
  // The defaults go in first so that configured headers can replace them: a configured "accept"
  // takes the place of this "Accept". If two configured names differ only in case, the later in
  // map order wins, so "x-key" beats "X-Key".
  set_header(state->headers, "Content-Type", "application/json");
  set_header(state->headers, "Accept", "application/json, text/event-stream");
  for (auto& [name, value] : headers) {
    if (Status ok = http::validate_header_name(name); !ok) {
      co_return fail(fmt::format("invalid MCP header name '{}': {}", name, ok.error().chain()));
    }
    if (Status ok = http::validate_header_value(value); !ok) {
      co_return fail(fmt::format("invalid MCP header value for '{}': {}", name, ok.error().chain()));
    }
    set_header(state->headers, name, std::move(value));
  }
  http::ClientOptions options;
  options.proxies = std::move(proxies);
  Result<std::shared_ptr<http::Client>> client = http::Client::create(ex, std::move(options));
  if (!client) co_return fail(fmt::format("failed to build MCP HTTP client: {}", client.error().chain()));
  state->client = std::move(*client);
  // The transport is moved into the result only after the handshake has ended, because
  // `initialize` reaches the state through `this` while it runs.
  RemoteMcpTransport transport(std::move(state));
  Result<OrderedJson> init = co_await transport.initialize();
  if (!init) co_return std::unexpected(std::move(init.error()));
  co_return std::pair<RemoteMcpTransport, OrderedJson>(std::move(transport), std::move(*init));
}

// `message` is held by reference and must live until this coroutine is awaited; the callers keep
// it in a local across the co_await.
asio::awaitable<RemoteMcpTransport::Exchange> RemoteMcpTransport::exchange(const OrderedJson& message,
                                                                           std::optional<std::string> session,
                                                                           bool handshake) const {
  http::Request request;
  request.method = "POST";
  request.url = state_->url;
  request.headers = state_->headers;
  if (session) request.headers.push_back({std::string(kSessionHeader), *session});
  {
    // Nothing is stored before the first handshake, so that request has no version header. The
    // handshake of a renewal sends the version agreed earlier.
    runtime::AsyncMutex::Guard guard = co_await state_->version_lock.lock();
    if (state_->protocol_version) request.headers.push_back({std::string(kVersionHeader), *state_->protocol_version});
  }
  request.body = json::dump(message);

  // Where the exchange stands when the time runs out.
  bool in_body = false;
  // The lambda captures nothing: captures would live in the closure object, while parameters are
  // kept in the coroutine's own frame. The two references point to the transport's state and to a
  // local of `exchange`, and both outlast the awaited operation.
  auto run = [](State& state, http::Request request, bool handshake, bool& in_body) -> asio::awaitable<Exchange> {
    Result<http::Response> response = co_await state.client->open(std::move(request));
    if (!response) co_return Exchange{0, fail(fmt::format("MCP remote request failed: {}", response.error().chain()))};
    in_body = true;
    const int status = response->status();
    // Returns before the session header is looked at, so an error reply cannot change the stored
    // id. Its body is not read.
    if (status < 200 || status > 299) {
      co_return Exchange{status, fail(fmt::format("MCP remote HTTP {}", json_rpc::status_text(status)))};
    }
    // A usable id is stored from any 2xx reply, even if its body fails later. One with unusable
    // bytes changes nothing, and a missing one clears the stored id only during a handshake.
    if (std::optional<std::string> id = response->header(kSessionHeader); id && usable_session_id(*id)) {
      runtime::AsyncMutex::Guard guard = co_await state.session_lock.lock();
      state.session_id = std::move(*id);
    } else if (!id && handshake) {
      runtime::AsyncMutex::Guard guard = co_await state.session_lock.lock();
      state.session_id.reset();
    }
    const std::optional<std::string> type = response->header("Content-Type");
    // The match is a prefix and minds case: "text/event-stream; charset=utf-8" is a stream,
    // "TEXT/EVENT-STREAM" is read as JSON.
    const bool stream = type && type->size() >= remote::kEventStream.size() &&
                        std::string_view(*type).starts_with(remote::kEventStream) && usable_session_id(*type);
    if (std::optional<uint64_t> declared = response->declared_length(); declared && *declared > remote::kMaxResponseBytes) {
      co_return Exchange{status, fail(std::string(remote::kTooLarge))};
    }
    std::string body;
    http::SseReader sse(remote::kMaxResponseBytes);
    size_t total = 0;
    for (;;) {
      Result<std::optional<std::string>> chunk = co_await response->read();
      if (!chunk) co_return Exchange{status, fail(fmt::format("MCP remote response failed: {}", chunk.error().chain()))};
      if (!*chunk) break;
      // `total` never passes the limit, so the subtraction cannot wrap. With 33,554,430 bytes
      // read, a chunk of 2 still fits and one of 3 fails, before any of it is stored or parsed.
      if ((*chunk)->size() > remote::kMaxResponseBytes - total) co_return Exchange{status, fail(std::string(remote::kTooLarge))};
      total += (*chunk)->size();
      if (stream) {
        // Returning here leaves the rest of the stream unread; a server that holds the stream open
        // would otherwise keep the call waiting until the time-out.
        if (std::optional<OrderedJson> answer = remote::feed_sse(sse, **chunk)) {
          co_return Exchange{status, remote::message_result(std::move(*answer))};
        }
      } else {
        body.append(**chunk);
      }
    }
    if (stream) {
      // Reached only when the body ended normally. A read error has returned above, so an event
      // cut off by a broken connection is not taken as the answer.
      std::optional<OrderedJson> answer = remote::finish_sse(sse);
      if (!answer) co_return Exchange{status, fail(std::string(remote::kSseMissing))};
      co_return Exchange{status, remote::message_result(std::move(*answer))};
    }
    // An empty body is an error here too, so a notification acknowledged without a body yields a
    // failure, which `initialize` ignores.
    Result<OrderedJson> message = json_rpc::parse(utf8::lossy(body));
    if (!message) co_return Exchange{status, fail(fmt::format("MCP remote invalid JSON: {}", message.error().chain()))};
    co_return Exchange{status, remote::message_result(std::move(*message))};
  };
  // The coroutine does not start until it is awaited below, so the time limit covers opening the
  // request and reading the reply, but not the wait for `version_lock` above.
  asio::awaitable<Exchange> op = run(*state_, std::move(request), handshake, in_body);
  runtime::Timed<Exchange> got = co_await runtime::with_timeout(state_->timeout, std::move(op));
  if (got) co_return std::move(*got);
  // Neither -1 nor 0 is 404, so a time-out does not make `rpc` renew the session.
  co_return Exchange{in_body ? -1 : 0, fail(in_body ? "MCP remote response failed: operation timed out"
                                                    : "MCP remote request failed: operation timed out")};
}

asio::awaitable<Result<OrderedJson>> RemoteMcpTransport::initialize() const {
  OrderedJson client = OrderedJson::object();
  client["name"] = "tolvo-harness";
  client["version"] = "0.1.0";
  OrderedJson params = OrderedJson::object();
  params["protocolVersion"] = remote::kDefaultProtocolVersion;
  params["capabilities"] = skills::client_capabilities();
  params["clientInfo"] = std::move(client);
  const OrderedJson request = json_rpc::request("initialize", std::move(params));
  // Sent without a session id even when one is stored, since the server is being asked for a new
  // session.
  Exchange got = co_await exchange(request, std::nullopt, /*handshake=*/true);
  if (!got.result) co_return std::move(got.result);
  // A missing `protocolVersion`, or one that is not a string, leaves the default in place. The
  // value must be stored before the notification goes out, because `exchange` reads the version
  // from the state.
  std::string version(remote::kDefaultProtocolVersion);
  if (const std::string* v = json_rpc::string_member(*got.result, "protocolVersion")) version = *v;
  {
    runtime::AsyncMutex::Guard guard = co_await state_->version_lock.lock();
    state_->protocol_version = std::move(version);
  }
  std::optional<std::string> session;
  {
    runtime::AsyncMutex::Guard guard = co_await state_->session_lock.lock();
    session = state_->session_id;
  }
  const OrderedJson note = json_rpc::notification("notifications/initialized", OrderedJson::object());
  (void)co_await exchange(note, std::move(session), /*handshake=*/false);
  co_return std::move(got.result);
}

// `stale` is the id that got the 404. If two calls fail with session-1, the first takes the lock
// and stores session-2; the second then finds a different id and returns without a handshake. A
// cleared id also counts as different.
asio::awaitable<Status> RemoteMcpTransport::renew_session(std::string stale) const {
  runtime::AsyncMutex::Guard renewing = co_await state_->reinit_lock.lock();
  bool same = false;
  {
    // Released before the handshake, because `initialize` takes this lock itself.
    runtime::AsyncMutex::Guard guard = co_await state_->session_lock.lock();
    same = state_->session_id == stale;
  }
  if (!same) co_return Status{};
  Result<OrderedJson> init = co_await initialize();
  if (!init) co_return std::unexpected(std::move(init.error()));
  co_return Status{};
}

asio::awaitable<Result<OrderedJson>> RemoteMcpTransport::rpc(std::string method, OrderedJson params) const {
  const OrderedJson request = json_rpc::request(std::move(method), std::move(params));
  std::optional<std::string> session;
  {
    runtime::AsyncMutex::Guard guard = co_await state_->session_lock.lock();
    session = state_->session_id;
  }
  // The id is passed as a copy: the check below needs to know whether one was sent, and the
  // renewal needs its value.
  Exchange got = co_await exchange(request, session, /*handshake=*/false);
  if (got.status != 404 || !session) co_return std::move(got.result);
  Status renewed = co_await renew_session(*session);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  {
    // Read again because the new id may come from another task's renewal, or the new handshake may
    // have cleared it.
    runtime::AsyncMutex::Guard guard = co_await state_->session_lock.lock();
    session = state_->session_id;
  }
  // A second 404 is returned as an error. One call can thus take four exchanges: the request, the
  // two of the handshake and the repeat, each with its own time limit.
  Exchange again = co_await exchange(request, std::move(session), /*handshake=*/false);
  co_return std::move(again.result);
}

asio::awaitable<Result<std::pair<std::string, bool>>> RemoteMcpTransport::call_tool(std::string name,
                                                                                  OrderedJson arguments) const {
  OrderedJson params = OrderedJson::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  Result<OrderedJson> result = co_await rpc(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return results::parse_tool_call_result(*result);
}

asio::awaitable<std::optional<std::string>> RemoteMcpTransport::session_id() const {
  runtime::AsyncMutex::Guard guard = co_await state_->session_lock.lock();
  co_return state_->session_id;
}

}  // namespace tolvo::agent::tools::mcp
