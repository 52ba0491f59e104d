// The client of the desktop application's in-app browser host: JSON-RPC 2.0
// over one HTTP POST per request with a bearer token, no handshake, no
// session, `id` 1 on every request, 90 seconds per exchange. Requests never
// go through a proxy from the environment: they carry the host's token.
//
// The host is found from the host's settings (BROWSER_MCP_URL and
// BROWSER_MCP_TOKEN), else from the state file .tolvo/browser-mcp.json in
// the home folder, read anew on every discovery. The constructors do blocking reads of that one small file.
//
// Thread safety: immutable after construction; any number of requests may
// run at once. The HTTP client runs on the executor given at construction,
// which must outlive the transport.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_LOCAL_HTTP_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_LOCAL_HTTP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/json/strict.h"
#include "src/config/settings.h"

namespace tolvo::agent::tools::mcp {

class LocalHttpMcpTransport {
 public:
  static constexpr std::chrono::seconds kTimeout{90};
  // The most bytes of one reply: a page's tree or a screenshot with room to spare.
  static constexpr size_t kMaxReplyBytes = size_t{32} << 20;

  // Keeps the url and the token as given; `timeout` bounds each exchange.
  static LocalHttpMcpTransport make(const boost::asio::any_io_executor& ex, std::string url, std::string token,
                                    std::chrono::steady_clock::duration timeout = kTimeout);

  // The host of the state file under the home folder `home`; none when
  // there is no usable file.
  static std::optional<LocalHttpMcpTransport> from_state_file(const boost::asio::any_io_executor& ex,
                                                              const std::string& home);

  // The settings' browser host when there is one, else the state file
  // under the settings' home folder.
  static std::optional<LocalHttpMcpTransport> from_settings_or_state_file(const boost::asio::any_io_executor& ex,
                                                                          const config::Settings& host);

  // Where from_settings_or_state_file finds the host, without a transport
  // (the run set-up only asks whether there is one).
  using HostAddress = config::LocalHost;
  static std::optional<HostAddress> find_host(const config::Settings& host);

  // One request; the answer's `result` or "browser MCP request failed: {}",
  // "browser MCP unauthorized (token mismatch)", "browser MCP HTTP {}",
  // "browser MCP reply too large: {}" (past kMaxReplyBytes),
  // "browser MCP invalid JSON: {}", the error's message ("MCP error"),
  // "browser MCP response missing result".
  boost::asio::awaitable<Result<json::OrderedJson>> rpc(std::string method, json::OrderedJson params) const;

  // "tools/call" with {"name", "arguments"}, read by results::parse_tool_call_result.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

  const std::string& url() const { return url_; }

 private:
  LocalHttpMcpTransport() = default;

  std::string url_;
  std::string token_;
  std::shared_ptr<http::Client> client_;
  std::chrono::steady_clock::duration timeout_{};
};

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_LOCAL_HTTP_H_
