/*
 * Runs each MCP operation by testing which alternative the payload variant holds and handing the
 * work to it. For a remote or child-process server a tool listing goes from list_tools through
 * list_all and request, page by page, and ends in results::parse_tools_list. The in-app browser
 * host is asked once and its reply is filtered by local_tools, while the desktop host makes its
 * own listing. The methods are const and leave the payload in place, so they need no order of
 * calls. A listing that fails part way returns the error and none of the items gathered so far.
 */
#include "src/agent/tools/mcp/transport.h"

#include <fmt/format.h>

#include "src/agent/tools/mcp/catalog.h"
#include "src/agent/tools/mcp/json_rpc.h"
#include "src/agent/tools/mcp/results.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;
using json::OrderedJson;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::transport";
constexpr std::string_view kTruncated = "MCP list still paginating; truncated";

OrderedJson default_schema() {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = OrderedJson::object();
  return schema;
}

// Keeps the server's order and skips entries that do not parse or whose name is not on the
// allowlist, so one odd entry does not fail the whole listing. Only a missing or non-array `tools`
// is an error.
Result<std::vector<McpToolInfo>> local_tools(const OrderedJson& result) {
  const auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array()) {
    return fail("tools/list missing tools array");
  }
  const auto& allowed = catalog::allowlist::get();
  std::vector<McpToolInfo> out;
  for (const OrderedJson& entry : *tools) {
    std::optional<McpToolInfo> tool = parse_local_tool(entry);
    if (tool && allowed.contains(tool->name)) out.push_back(std::move(*tool));
  }
  return out;
}

}  // namespace

std::optional<McpToolInfo> parse_local_tool(const OrderedJson& entry) {
  const std::string* name = json_rpc::string_member(entry, "name");
  if (name == nullptr || name->empty()) return std::nullopt;
  McpToolInfo tool;
  tool.name = *name;
  if (const std::string* d = json_rpc::string_member(entry, "description")) tool.description = *d;
  // Presence decides, not type: an `inputSchema` of null is taken as it is, and `parameters` is
  // then not looked at.
  if (const auto in = entry.find("inputSchema"); in != entry.end()) {
    tool.input_schema = *in;
  } else if (const auto params = entry.find("parameters"); params != entry.end()) {
    tool.input_schema = *params;
  } else {
    tool.input_schema = default_schema();
  }
  return tool;
}

asio::awaitable<Result<OrderedJson>> McpToolTransport::request(std::string method, OrderedJson params) const {
  if (const Remote* remote = std::get_if<Remote>(&payload_)) co_return co_await remote->rpc(std::move(method), std::move(params));
  if (const Stdio* stdio = std::get_if<Stdio>(&payload_)) {
    co_return co_await stdio->send_request(std::move(method), std::move(params));
  }
  // Reached by the two local hosts. `method` is still whole here, because it is moved only in
  // branches that return.
  co_return fail(fmt::format("MCP method {} is not supported on this transport", method));
}

asio::awaitable<Result<std::vector<OrderedJson>>> McpToolTransport::list_all(std::string method, std::string key) const {
  std::vector<OrderedJson> items;
  OrderedJson params = OrderedJson::object();
  for (int page = 1; page <= kMaxListPages; ++page) {
    // `method` is copied for each page since later pages and the messages below need it; `params`
    // is given away and built anew from the cursor.
    Result<OrderedJson> result = co_await request(method, std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    const auto array = result->is_object() ? result->find(key) : result->end();
    if (!result->is_object() || array == result->end() || !array->is_array()) {
      co_return fail(fmt::format("{} missing {} array", method, key));
    }
    for (OrderedJson& item : *array) items.push_back(std::move(item));
    const std::string* cursor = json_rpc::string_member(*result, "nextCursor");
    if (cursor == nullptr || cursor->empty()) co_return items;
    params = OrderedJson::object();
    params["cursor"] = *cursor;
  }
  // Reached only when the last allowed page still carried a cursor, for instance from a server
  // that repeats one forever. The items so far are returned as a success, so this warning is the
  // only sign that the list is cut.
  log::warn(kTarget, kTruncated, {{"method", method}, {"pages", kMaxListPages}});
  co_return items;
}

asio::awaitable<Result<std::vector<McpToolInfo>>> McpToolTransport::list_tools() const {
  if (const LocalHttp* local = std::get_if<LocalHttp>(&payload_)) {
    // A `nextCursor` in this reply is not read.
    std::string method = "tools/list";
    OrderedJson params = OrderedJson::object();
    Result<OrderedJson> result = co_await local->rpc(std::move(method), std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return local_tools(*result);
  }
  if (const ComputerHttp* computer = std::get_if<ComputerHttp>(&payload_)) co_return co_await (*computer)->list_tools();
  std::string method = "tools/list";
  std::string key = "tools";
  Result<std::vector<OrderedJson>> entries = co_await list_all(std::move(method), std::move(key));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return results::parse_tools_list(*entries);
}

asio::awaitable<Result<std::pair<std::string, bool>>> McpToolTransport::call_tool(std::string name,
                                                                                OrderedJson arguments) const {
  if (const Remote* remote = std::get_if<Remote>(&payload_)) {
    co_return co_await remote->call_tool(std::move(name), std::move(arguments));
  }
  if (const Stdio* stdio = std::get_if<Stdio>(&payload_)) {
    co_return co_await stdio->call_tool(std::move(name), std::move(arguments));
  }
  if (const LocalHttp* local = std::get_if<LocalHttp>(&payload_)) {
    co_return co_await local->call_tool(std::move(name), std::move(arguments));
  }
  // Only ComputerHttp is left after the three tests. A new alternative in Payload needs its own
  // branch above, or std::get throws here.
  co_return co_await std::get<ComputerHttp>(payload_)->call_tool(std::move(name), std::move(arguments));
}

}  // namespace tolvo::agent::tools::mcp
