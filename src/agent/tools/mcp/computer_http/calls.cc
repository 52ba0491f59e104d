// The listing and the one-action call of ComputerHttpMcpTransport as plain
// MCP: the host's tools under the "computer_" prefix, and an action sent to
// the host as it comes. The desktop action catalog and the action pipeline
// take their place.
#include <fmt/format.h>

#include "src/agent/tools/mcp/computer_http/transport.h"
#include "src/agent/tools/mcp/stdio.h"
#include "src/agent/tools/mcp/transport.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

constexpr std::string_view kPrefix = "computer_";

}  // namespace

asio::awaitable<Result<std::vector<McpToolInfo>>> ComputerHttpMcpTransport::list_tools() const {
  std::string method = "tools/list";
  Result<OrderedJson> listed = co_await rpc(std::move(method), OrderedJson::object());
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const auto tools = listed->is_object() ? listed->find("tools") : listed->end();
  if (!listed->is_object() || tools == listed->end() || !tools->is_array()) {
    co_return fail("computer MCP tools/list missing tools array");
  }
  std::vector<McpToolInfo> out;
  for (const OrderedJson& entry : *tools) {
    std::optional<McpToolInfo> info = parse_local_tool(entry);
    if (!info) continue;
    info->name = fmt::format("{}{}", kPrefix, info->name);
    out.push_back(std::move(*info));
  }
  co_return out;
}

asio::awaitable<Result<std::pair<std::string, bool>>> ComputerHttpMcpTransport::call_tool(
    std::string name, OrderedJson arguments) const {
  std::string_view bare = name;
  if (bare.starts_with(kPrefix)) bare.remove_prefix(kPrefix.size());
  Result<OrderedJson> result = co_await attempt_call(std::string(bare), std::move(arguments));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return stdio::parse_tool_call_result(*result);
}

}  // namespace tolvo::agent::tools::mcp
