/*
 * Finds the browser host's address and token, and exchanges JSON-RPC messages with it over HTTP.
 * Discovery asks the settings first and the state file second, and hands the pair it finds to
 * make(), which sets up the client. make() does not report a client that could not be created;
 * rpc() does, on its first use. call_tool() is a thin layer over rpc(), where the status, size,
 * JSON and envelope checks follow one another, each with its own error text.
 */
#include "src/agent/tools/mcp/local_http.h"


#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/runtime/timeout.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/agent/tools/mcp/results.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

constexpr std::string_view kStateFile = ".tolvo/browser-mcp.json";
constexpr std::string_view kMissing = "browser MCP response missing result";
constexpr std::string_view kUnauthorized = "browser MCP unauthorized (token mismatch)";

// The trimmed string member `key`, none when missing, not a string or blank.
std::optional<std::string> trimmed_member(const OrderedJson& doc, std::string_view key) {
  const std::string* value = json_rpc::string_member(doc, key);
  if (value == nullptr) return std::nullopt;
  std::string_view t = utf8::trim(*value);
  if (t.empty()) return std::nullopt;
  // Copied, because the trimmed view points into `doc`.
  return std::string(t);
}

// A missing file, bad UTF-8, text that is not JSON and a missing member all end the same way, with
// no host, so a caller cannot tell them apart.
std::optional<LocalHttpMcpTransport::HostAddress> state_file_host(const std::string& home) {
  Result<std::string> text = read_file(home + "/" + std::string(kStateFile));
  // Bad bytes are refused here rather than replaced, since a replaced byte would silently change
  // the url or the token.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  Result<OrderedJson> doc = json_rpc::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> url = trimmed_member(*doc, "url");
  std::optional<std::string> token = trimmed_member(*doc, "token");
  // Half a pair is no host: a url without its token is dropped, and so is a token without its url.
  if (!url || !token) return std::nullopt;
  return LocalHttpMcpTransport::HostAddress{std::move(*url), std::move(*token)};
}

}  // namespace

LocalHttpMcpTransport LocalHttpMcpTransport::make(const asio::any_io_executor& ex, std::string url, std::string token,
                                                  std::chrono::steady_clock::duration timeout) {
  LocalHttpMcpTransport t;
  t.timeout_ = timeout;
  t.url_ = std::move(url);
  t.token_ = std::move(token);
  // The bearer token must never pass through a proxy from the environment.
  http::ClientOptions options;
  options.bypass_proxy = true;
  Result<std::shared_ptr<http::Client>> client = http::Client::create(ex, options);
  // On failure client_ stays null and the transport is still returned; rpc() tests for that before
  // it builds a request.
  if (client) t.client_ = std::move(*client);
  return t;
}

std::optional<LocalHttpMcpTransport> LocalHttpMcpTransport::from_state_file(const asio::any_io_executor& ex,
                                                                            const std::string& home) {
  std::optional<HostAddress> host = state_file_host(home);
  if (!host) return std::nullopt;
  // No timeout is passed, so transports found by discovery get kTimeout.
  return make(ex, std::move(host->url), std::move(host->token));
}

std::optional<LocalHttpMcpTransport::HostAddress> LocalHttpMcpTransport::find_host(const config::Settings& host) {
  // The settings' host is taken whole. Its url is not combined with a token from the state file,
  // or the other way round.
  if (host.browser_mcp) return host.browser_mcp;
  if (!host.dirs.home) return std::nullopt;
  return state_file_host(*host.dirs.home);
}

std::optional<LocalHttpMcpTransport> LocalHttpMcpTransport::from_settings_or_state_file(
    const asio::any_io_executor& ex, const config::Settings& host) {
  // Going through find_host keeps this in step with callers that only ask whether a host exists.
  std::optional<HostAddress> found = find_host(host);
  if (!found) return std::nullopt;
  return make(ex, std::move(found->url), std::move(found->token));
}

asio::awaitable<Result<OrderedJson>> LocalHttpMcpTransport::rpc(std::string method, OrderedJson params) const {
  if (!client_) co_return fail("browser MCP request failed: no HTTP client");
  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  // The id is left at its default of 1. Each reply comes back on its own POST, so ids are not
  // needed to match replies to requests.
  request.body = json::dump(json_rpc::request(std::move(method), std::move(params)));

  // Records how far the exchange got, so that a timeout can name the phase it fell in. It lives in
  // this coroutine's frame, which is still there while `run` writes to it.
  bool in_body = false;
  // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps its
  // parameters in its frame, but captures would stay in the lambda object. `request` is passed by
  // value for the same reason.
  auto run = [](http::Client& client, http::Request request, bool& in_body) -> asio::awaitable<Result<OrderedJson>> {
    Result<http::Response> response = co_await client.open(std::move(request));
    if (!response) co_return fail(fmt::format("browser MCP request failed: {}", response.error().chain()));
    in_body = true;
    const int status = response->status();
    // Has to precede the range test, which would otherwise report 401 as a plain HTTP status. The
    // body of a refused reply is not read.
    if (status == 401) co_return fail(std::string(kUnauthorized));
    if (status < 200 || status > 299) co_return fail(fmt::format("browser MCP HTTP {}", json_rpc::status_text(status)));
    Result<std::string> body = co_await response->read_all(kMaxReplyBytes);
    // Only a body past the limit gets the size text; another failure while reading, such as a
    // dropped connection, is reported below as invalid JSON.
    if (!body && body.error().find<http::BodyTooLarge>() != nullptr) {
      co_return fail(fmt::format("browser MCP reply too large: {}", body.error().message()));
    }
    if (!body) co_return fail(fmt::format("browser MCP invalid JSON: {}", body.error().chain()));
    Result<OrderedJson> message = json_rpc::parse(utf8::lossy(*body));
    if (!message) co_return fail(fmt::format("browser MCP invalid JSON: {}", message.error().chain()));
    co_return json_rpc::answer(std::move(*message), kMissing);
  };
  asio::awaitable<Result<OrderedJson>> op = run(*client_, std::move(request), in_body);
  // The limit spans the whole exchange, from opening the connection to the last byte of the body,
  // not each step of it.
  runtime::Timed<Result<OrderedJson>> got = co_await runtime::with_timeout(timeout_, std::move(op));
  // A value here means that the operation finished in time, whether it succeeded or failed; its
  // own error is passed on unchanged.
  if (got) co_return std::move(*got);
  co_return fail(in_body ? "browser MCP invalid JSON: operation timed out"
                         : "browser MCP request failed: operation timed out");
}

asio::awaitable<Result<std::pair<std::string, bool>>> LocalHttpMcpTransport::call_tool(std::string name,
                                                                                     OrderedJson arguments) const {
  OrderedJson params = OrderedJson::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  Result<OrderedJson> result = co_await rpc(std::move(method), std::move(params));
  // The error of rpc() passes through without a prefix, so the caller sees the same texts as from
  // rpc() itself.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return results::parse_tool_call_result(*result);
}

}  // namespace tolvo::agent::tools::mcp
