// One connection to an MCP server over one of four transports, and the
// operations every user of MCP goes through: a generic request, a listing of
// all pages, the tool listing and a tool call.
//
//   std::shared_ptr<const McpToolTransport> t = make_transport(std::move(stdio));
//   auto tools = co_await t->list_tools();
//   auto [text, is_error] = *co_await t->call_tool("echo", args);
//
// A value is built once per connection and never changed; the connection's
// mutable state lives in its payload behind the payload's own locks. The
// connection ends with its last handle (a child-process server's group is
// ended then). Errors are the payloads' plain texts, unchanged; a tool that
// reports a failure (`isError`) is a success with the flag set.
//
// Thread safety: any number of tasks may run operations on one handle at
// once. The caller keeps its handle alive until the operation's await ends.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/json/strict.h"
#include "src/agent/tools/mcp/computer_http.h"
#include "src/agent/tools/mcp/local_http.h"
#include "src/agent/tools/mcp/remote_http.h"
#include "src/agent/tools/mcp/stdio.h"
#include "src/agent/tools/mcp/tool_info.h"

namespace tolvo::agent::tools::mcp {

// Most pages one listing asks for.
inline constexpr int kMaxListPages = 100;

class McpToolTransport {
 public:
  using Remote = RemoteMcpTransport;
  using LocalHttp = LocalHttpMcpTransport;
  using ComputerHttp = std::shared_ptr<const ComputerHttpMcpTransport>;
  using Stdio = StdioMcpTransport;
  using Payload = std::variant<Remote, LocalHttp, ComputerHttp, Stdio>;

  explicit McpToolTransport(Payload payload) : payload_(std::move(payload)) {}

  const Payload& payload() const { return payload_; }

  // The `result` of one request. The two local hosts take no generic
  // request: "MCP method {} is not supported on this transport".
  boost::asio::awaitable<Result<json::OrderedJson>> request(std::string method, json::OrderedJson params) const;

  // Every element of the array `key` over all pages (params {} first, then
  // {"cursor"} while a non-empty string `nextCursor` comes back), at most
  // kMaxListPages. Error: a request's, or "{method} missing {key} array".
  boost::asio::awaitable<Result<std::vector<json::OrderedJson>>> list_all(std::string method, std::string key) const;

  // The server's tools in its order: all pages of "tools/list" for external
  // servers; one request filtered by the browser catalog for the in-app
  // browser host; the desktop host's own listing.
  boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools() const;

  // "tools/call" with {"name", "arguments"}: output text and error flag.
  boost::asio::awaitable<Result<std::pair<std::string, bool>>> call_tool(std::string name,
                                                                         json::OrderedJson arguments) const;

 private:
  Payload payload_;
};

inline std::shared_ptr<const McpToolTransport> make_transport(McpToolTransport::Payload payload) {
  return std::make_shared<const McpToolTransport>(std::move(payload));
}

// One entry of a local host's `tools` array: an object with a non-empty
// string `name`; its `inputSchema`, else `parameters`, else the empty object
// schema; never an output schema. None for any other entry.
std::optional<McpToolInfo> parse_local_tool(const json::OrderedJson& entry);

}  // namespace tolvo::agent::tools::mcp

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_TRANSPORT_H_
