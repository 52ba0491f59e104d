// The listing of the desktop host's tools through the action catalog:
// ComputerHttpMcpTransport::list_tools.
#include <algorithm>
#include <unordered_set>

#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/mcp/computer_http/args.h"
#include "src/agent/tools/mcp/computer_http/host_reply.h"
#include "src/agent/tools/mcp/computer_http/local_wait.h"
#include "src/agent/tools/mcp/computer_http/transport.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {

namespace asio = boost::asio;

namespace {

using computer_http::reply::host_failure;
using computer_http::reply::member;
using computer_http::reply::neutralize_json;
using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::computer_http";
constexpr std::string_view kFiltered = "computer MCP tools filtered by agent allowlist";

// This text also opens the note below, so a description that already carries the note is
// recognised by it.
constexpr std::string_view kSystemBrowserMarker = "Tolvo system-browser";
constexpr std::string_view kSystemBrowserNote =
    "\n\nTolvo system-browser: prefer the `browser` tool for Tolvo in-app tabs. For system Chrome/Edge: start_session "
    "(or omit session \u2014 Tolvo auto-starts `tolvo-computer`) \u2192 list_windows \u2192 get_browser_state(pid, "
    "window_id, snapshot_format:\"semantic_v2\") \u2192 browser_click/type/navigate with target_id, tab_id, ref, and "
    "the same session. Refs go stale after navigation; re-snapshot. Prefer isolated profiles; existing-profile attach "
    "(browser_prepare) is not exposed to the agent.";
// These are the host's own names without the catalog prefix, so they must be compared before the
// prefix is added.
constexpr std::string_view kSystemBrowserTools[] = {"browser_click",    "browser_type",      "browser_navigate",
                                                    "browser_pointer",  "browser_dialog",    "get_browser_state",
                                                    "start_session",    "end_session"};

}  // namespace

// Fetches the host's tools, cleans the reply, keeps the allowed ones, adjusts their texts and
// schemas, and renames them with the catalog prefix. The host's order is kept, and a local `wait`
// may follow at the end.
asio::awaitable<Result<std::vector<McpToolInfo>>> ComputerHttpMcpTransport::list_tools() const {
  std::string method = "tools/list";
  Result<OrderedJson> listed = co_await rpc(std::move(method), OrderedJson::object());
  if (!listed) co_return host_failure(listed.error().message());
  // Cleaning the whole reply first means that names and descriptions are already free of marker
  // bytes when they are parsed and compared.
  neutralize_json(*listed);
  const OrderedJson* tools = member(*listed, "tools");
  if (tools == nullptr || !tools->is_array()) co_return fail("tools/list missing tools array");
  const std::unordered_set<std::string>& allowed = computer_catalog::allowlist();
  const std::string wait_name = computer_catalog::with_prefix("wait");
  std::vector<McpToolInfo> out;
  uint64_t skipped = 0;
  bool has_wait = false;
  for (const OrderedJson& entry : *tools) {
    std::optional<McpToolInfo> tool = parse_local_tool(entry);
    // An entry that does not parse is dropped without failing the listing, and it is not counted
    // in `skipped`.
    if (!tool) continue;
    if (!allowed.contains(tool->name)) {
      ++skipped;
      continue;
    }
    neutralize_json(tool->input_schema);
    computer_http::args::steer_element_token_schema(tool->description, tool->input_schema);
    if (tool->name == "scroll") computer_http::args::steer_scroll_schema(tool->description, tool->input_schema);
    // The note is appended only where the marker is absent, so a description that the host has
    // already extended does not get it twice.
    if (std::ranges::find(kSystemBrowserTools, tool->name) != std::end(kSystemBrowserTools) &&
        tool->description.find(kSystemBrowserMarker) == std::string::npos) {
      tool->description += kSystemBrowserNote;
    }
    // The prefix comes last because the allowlist check, the scroll check and the browser list
    // above all use the bare name. The `wait` comparison that follows needs the prefixed one.
    tool->name = computer_catalog::with_prefix(tool->name);
    has_wait = has_wait || tool->name == wait_name;
    out.push_back(std::move(*tool));
  }
  if (skipped > 0) {
    // Logged before the local `wait` is added, so `kept` counts host tools only.
    log::debug(kTarget, kFiltered,
               {{"kept", static_cast<uint64_t>(out.size())}, {"skipped", skipped},
                {"allowlist", computer_catalog::catalog_version()}});
  }
  // The local entry fills in only when the catalog allows `wait` and the host listed none;
  // otherwise the model would see two tools of the same name.
  if (computer_catalog::is_allowed("wait") && !has_wait) out.push_back(computer_http::local_wait::tool());
  co_return out;
}

}  // namespace tolvo::agent::tools::mcp
