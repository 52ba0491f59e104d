/*
 * Sends JSON-RPC calls over HTTP to a desktop host and follows the host when its address or token
 * changes. rpc() picks the endpoint and send() makes one POST, marking each failure as one that a
 * different endpoint could cure or not. Only the first kind makes rpc() read the state file again
 * and try once more, and only if the file names another endpoint. The current endpoint, the
 * request ids and the cached app list live in state_, which all calls on one transport share.
 */
#include "src/agent/tools/mcp/computer_http/transport.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "src/agent/tools/mcp/json_rpc.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

// Relative to the home directory; discover() joins the two.
constexpr std::string_view kStateFile = ".tolvo/computer-mcp.json";

// The trimmed string member `key`; none when missing, not a string or blank.
std::optional<std::string> trimmed_member(const OrderedJson& doc, std::string_view key) {
  const std::string* value = json_rpc::string_member(doc, key);
  if (value == nullptr) return std::nullopt;
  std::string_view t = utf8::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// True when no connection to the host was made: it may have moved. A
// malformed URL or an unsupported scheme is no such failure.
bool no_connection(const Error& error) {
  const http::TransportError* cause = error.find<http::TransportError>();
  // Once a connection was made the host may already have acted on the request, so such a failure
  // must not lead to a second send, which could repeat a click. An error without a transport cause
  // is no connection failure either.
  if (cause == nullptr || cause->connected) return false;
  return cause->curl_code != CURLE_URL_MALFORMAT && cause->curl_code != CURLE_UNSUPPORTED_PROTOCOL;
}

std::shared_ptr<http::Client> make_client(const asio::any_io_executor& ex) {
  http::ClientOptions options;
  options.timeout = ComputerHttpMcpTransport::kCallTimeout;
  options.connect_timeout = ComputerHttpMcpTransport::kConnectTimeout;
  // Requests carry the bearer token and are meant for the host itself, so they go there directly;
  // the fallback below keeps this setting.
  options.bypass_proxy = true;
  if (Result<std::shared_ptr<http::Client>> c = http::Client::create(ex, options)) return std::move(*c);
  // The second try drops the two timeouts from the client options. Calls stay bounded all the
  // same, because send() sets a timeout on each request.
  http::ClientOptions fallback;
  fallback.bypass_proxy = true;
  if (Result<std::shared_ptr<http::Client>> c = http::Client::create(ex, fallback)) return std::move(*c);
  // A null client is allowed here; send() checks for it and reports the failure on each call.
  return nullptr;
}

}  // namespace

namespace computer_http {

std::optional<BridgeEndpoint> endpoint_from_state_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  // An unreadable file, invalid UTF-8, broken JSON and a missing field all give none, so callers
  // cannot tell a damaged file from an absent one.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  Result<OrderedJson> doc = json_rpc::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> url = trimmed_member(*doc, "url");
  std::optional<std::string> token = trimmed_member(*doc, "token");
  // Half an endpoint is of no use: without the token the host could be reached but not addressed
  // with authorization.
  if (!url || !token) return std::nullopt;
  return BridgeEndpoint{std::move(*url), std::move(*token)};
}

}  // namespace computer_http

// A null clock is replaced by the shared real one, so app_rows() can use clock_ without a check.
ComputerHttpMcpTransport::ComputerHttpMcpTransport(Private, const asio::any_io_executor& ex,
                                                   std::optional<BridgeEndpoint> endpoint,
                                                   std::optional<std::filesystem::path> state_path,
                                                   std::shared_ptr<runtime::Clock> clock,
                                                   config::ComputerSettings settings)
    : state_path_(std::move(state_path)),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : runtime::shared_real_clock()),
      client_(make_client(ex)),
      state_(std::move(endpoint)) {}

std::shared_ptr<ComputerHttpMcpTransport> ComputerHttpMcpTransport::with_endpoint(
    const asio::any_io_executor& ex, std::optional<BridgeEndpoint> endpoint,
    std::optional<std::filesystem::path> state_path, std::shared_ptr<runtime::Clock> clock,
    config::ComputerSettings settings) {
  return std::make_shared<ComputerHttpMcpTransport>(Private{}, ex, std::move(endpoint), std::move(state_path),
                                                    std::move(clock), std::move(settings));
}

std::shared_ptr<ComputerHttpMcpTransport> ComputerHttpMcpTransport::discover(const asio::any_io_executor& ex,
                                                                             const config::Settings& host,
                                                                             std::shared_ptr<runtime::Clock> clock) {
  std::optional<std::filesystem::path> state_path;
  // Without a home directory there is no state path, and refresh_endpoint() then has nothing to
  // read, so a failed endpoint cannot be replaced.
  if (const std::optional<std::string>& home = host.dirs.home; home && !home->empty()) {
    state_path = std::filesystem::path(*home) / kStateFile;
  }
  std::optional<BridgeEndpoint> endpoint;
  // A configured host comes first, and the file is read only without one. The state path is passed
  // on in both cases, so after a failure a configured endpoint can still give way to the one in
  // the file.
  if (const std::optional<config::LocalHost>& given = host.computer.host) endpoint = BridgeEndpoint{given->url, given->token};
  if (!endpoint && state_path) endpoint = computer_http::endpoint_from_state_file(*state_path);
  return with_endpoint(ex, std::move(endpoint), std::move(state_path), std::move(clock), host.computer);
}

std::optional<BridgeEndpoint> ComputerHttpMcpTransport::current_endpoint() const { return state_.endpoint(); }

std::optional<BridgeEndpoint> ComputerHttpMcpTransport::refresh_endpoint(
    const std::optional<BridgeEndpoint>& previous) const {
  if (!state_path_) return std::nullopt;
  std::optional<BridgeEndpoint> found = computer_http::endpoint_from_state_file(*state_path_);
  // Finding the endpoint that just failed counts as finding nothing, which spares a pointless
  // retry. With no previous endpoint, whatever the file holds is accepted.
  if (!found || (previous && *found == *previous)) return std::nullopt;
  // The switch is stored in the shared state, so later calls start with the new endpoint instead
  // of failing on the old one first.
  state_.switch_endpoint(*found);
  return found;
}

// The parameters are taken by value because the coroutine is suspended during the request, when
// references to a caller's temporaries might no longer hold.
asio::awaitable<std::expected<OrderedJson, SendError>> ComputerHttpMcpTransport::send(BridgeEndpoint endpoint,
                                                                                     std::string method,
                                                                                     OrderedJson params) const {
  if (!client_) co_return std::unexpected(SendError{"computer MCP request failed: no HTTP client", false});
  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Authorization", "Bearer " + endpoint.token}, {"Content-Type", "application/json"}};
  // The method has to be compared here, before it is moved into the body below.
  request.timeout = method == "tools/list" ? std::chrono::milliseconds(kListTimeout)
                                           : std::chrono::milliseconds(kCallTimeout);
  OrderedJson body = json_rpc::request(std::move(method), std::move(params));
  // The id is drawn per send, so a retry goes out under a new one.
  body["id"] = state_.next_request_id();
  request.body = json::dump(body);

  Result<http::Response> response = co_await client_->open(std::move(request));
  if (!response) {
    co_return std::unexpected(SendError{fmt::format("computer MCP request failed: {}", response.error().chain()),
                                        no_connection(response.error())});
  }
  const int status = response->status();
  // A 401 counts as an endpoint failure although the host answered: the token may be outdated, and
  // the state file may hold a newer one.
  if (status == 401) co_return std::unexpected(SendError{std::string(kUnauthorizedText), true});
  // For any other status outside 200 to 299 the host was reached and accepted the token, so a
  // different endpoint would not help and the error is final.
  if (status < 200 || status > 299) {
    co_return std::unexpected(SendError{fmt::format("computer MCP HTTP {}", json_rpc::status_text(status)), false});
  }
  Result<std::string> text = co_await response->read_all(kMaxReplyBytes);
  // Checked ahead of the general read failure, so that a reply over the limit is not reported as
  // invalid JSON.
  if (!text && text.error().find<http::BodyTooLarge>() != nullptr) {
    co_return std::unexpected(SendError{fmt::format("computer MCP reply too large: {}", text.error().message())});
  }
  if (!text) co_return std::unexpected(SendError{fmt::format("computer MCP invalid JSON: {}", text.error().chain())});
  // Invalid UTF-8 is replaced rather than refused, so one bad byte in a label does not cost the
  // whole reply.
  Result<OrderedJson> message = json_rpc::parse(utf8::lossy(*text));
  if (!message) {
    co_return std::unexpected(SendError{fmt::format("computer MCP invalid JSON: {}", message.error().message())});
  }
  Result<OrderedJson> result = json_rpc::answer(std::move(*message), kMissingResultText);
  // An error carried in the reply comes from a host that is up, so it goes to the caller without a
  // retry.
  if (!result) co_return std::unexpected(SendError{result.error().message(), false});
  co_return std::move(*result);
}

asio::awaitable<Result<OrderedJson>> ComputerHttpMcpTransport::rpc(std::string method, OrderedJson params) const {
  std::optional<BridgeEndpoint> endpoint = current_endpoint();
  // Nothing known yet: the host may have started since this transport was made, so the file is
  // read before giving up.
  if (!endpoint) endpoint = refresh_endpoint(std::nullopt);
  if (!endpoint) co_return fail(std::string(kHostDownText));

  // Copies: a retry sends the same request again.
  std::string again_method = method;
  OrderedJson again_params = params;
  // The endpoint is passed as a copy, since it is needed again below to tell whether the file
  // names a different one.
  std::expected<OrderedJson, SendError> first = co_await send(*endpoint, std::move(method), std::move(params));
  if (first) co_return std::move(*first);
  if (!first.error().endpoint_failure) co_return fail(std::move(first.error().text));

  std::optional<BridgeEndpoint> fresh = refresh_endpoint(endpoint);
  if (!fresh) {
    // Only this word in the text tells a refused token from a host that cannot be reached, so a
    // new wording of kUnauthorizedText has to keep it. Otherwise the user would be told that the
    // host is down.
    if (first.error().text.find("unauthorized") != std::string::npos) co_return fail(std::move(first.error().text));
    co_return fail(std::string(kHostDownText));
  }
  std::expected<OrderedJson, SendError> second =
      co_await send(std::move(*fresh), std::move(again_method), std::move(again_params));
  if (second) co_return std::move(*second);
  // There is no third attempt. A second endpoint failure, a 401 included, ends in the host-down
  // text.
  if (!second.error().endpoint_failure) co_return fail(std::move(second.error().text));
  co_return fail(std::string(kHostDownText));
}

asio::awaitable<Result<OrderedJson>> ComputerHttpMcpTransport::attempt_call(std::string name,
                                                                          OrderedJson arguments) const {
  OrderedJson params = OrderedJson::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  // Going through rpc() gives tool calls the same endpoint lookup and single retry as any other
  // method.
  co_return co_await rpc(std::move(method), std::move(params));
}

asio::awaitable<Result<std::vector<computer_apps::AppRow>>> ComputerHttpMcpTransport::app_rows(
    std::chrono::steady_clock::duration max_age) const {
  // A cached list within `max_age` is returned without any request to the host.
  if (std::optional<std::vector<computer_apps::AppRow>> cached = state_.cached_app_rows(clock_->now(), max_age)) {
    co_return std::move(*cached);
  }
  Result<OrderedJson> listed = co_await attempt_call("list_apps", OrderedJson::object());
  // A failure leaves the cache as it was, so the next call without a usable list asks the host
  // again.
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<computer_apps::AppRow> rows = computer_apps::app_rows_from_list_apps(*listed);
  // The clock is read again after the reply, so the list's age counts from its arrival and not
  // from the start of a slow request.
  state_.cache_app_rows(clock_->now(), rows);
  co_return rows;
}

}  // namespace tolvo::agent::tools::mcp
