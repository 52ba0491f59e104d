/*
 * Turns the desktop host's tool listing into the set of actions one `computer` tool offers.
 * make_computer_tool discovers the host and wraps it in a transport, load_computer_mcp_surface
 * lists the tools through that transport, and the resulting names and signatures go into the
 * dispatcher. The listing path and the catalog path both pass names through
 * computer_action_available, so one vision rule governs both. Listing problems are logged and
 * answered with catalog names instead of being returned to the caller.
 */
#include "src/agent/tools/computer/computer_registry.h"

#include <boost/asio/this_coro.hpp>

#include "lib/base/utf8.h"
#include "src/agent/tools/mcp/computer_actions.h"
#include "src/agent/tools/mcp/computer_catalog.h"
#include "src/agent/tools/computer/computer_dispatch.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::computer::computer_registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::agent::tools::computer::computer_registry";
constexpr std::string_view kHostUnavailable = "computer MCP host unavailable at run start; using catalog actions";
constexpr std::string_view kNothingAllowed =
    "computer MCP tools/list returned no allowlisted tools; using catalog actions";
constexpr std::string_view kRegistered = "registered computer MCP dispatcher (live tools/list filtered by allowlist)";

// A name without the catalog's prefix comes back unchanged, so prefixed and bare listings give the
// same result. Both the action list and the arg_docs keys come from here, which is what lets them
// be matched by name.
std::string bare_name(const std::string& name) {
  if (auto bare = mcp::computer_catalog::strip_prefix(name)) return std::string(*bare);
  return name;
}

}  // namespace

std::vector<std::string> catalog_actions(bool vision) {
  std::vector<std::string> out;
  for (const std::string& name : mcp::computer_catalog::allowlist()) {
    if (computer_action_available(name, vision)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> bare_actions_from_infos(const std::vector<mcp::McpToolInfo>& infos, bool vision) {
  std::vector<std::string> out;
  for (const mcp::McpToolInfo& info : infos) {
    std::string bare = bare_name(info.name);
    // Trimming serves the availability check alone. The stored name keeps its spacing and so stays
    // equal to its arg_docs key.
    if (computer_action_available(utf8::trim(bare), vision)) out.push_back(std::move(bare));
  }
  return out;
}

asio::awaitable<ComputerSurface> load_computer_mcp_surface(std::shared_ptr<const mcp::McpToolTransport> transport,
                                                           bool vision) {
  ComputerSurface surface;
  Result<std::vector<mcp::McpToolInfo>> listed = co_await transport->list_tools();
  if (!listed) {
    log::info(kTarget, kHostUnavailable, {{"error", listed.error().chain()}});
    surface.actions = catalog_actions(vision);
    co_return surface;
  }
  if (listed->empty()) {
    log::warn(kTarget, kNothingAllowed);
    surface.actions = catalog_actions(vision);
    co_return surface;
  }
  log::info(kTarget, kRegistered, {{"count", listed->size()}, {"allowlist", mcp::computer_catalog::catalog_version()}});
  // Signatures are collected before the vision filter runs, so arg_docs may hold names that are
  // absent from actions. A tool whose schema yields no signature gets no entry.
  for (const mcp::McpToolInfo& info : *listed) {
    if (std::optional<std::string> signature = mcp::computer_actions::arg_signature(info.input_schema)) {
      surface.arg_docs[bare_name(info.name)] = std::move(*signature);
    }
  }
  surface.actions = bare_actions_from_infos(*listed, vision);
  // A listing with entries can still leave nothing here, for instance when it holds just `zoom`
  // and vision is false.
  if (surface.actions.empty()) surface.actions = catalog_actions(vision);
  co_return surface;
}

asio::awaitable<std::shared_ptr<llm::Tool>> make_computer_tool(
    config::Settings host, bool vision, std::shared_ptr<const computer_approvals::ComputerAppGate> gate,
    std::shared_ptr<runtime::Clock> clock) {
  std::shared_ptr<mcp::ComputerHttpMcpTransport> desktop =
      mcp::ComputerHttpMcpTransport::discover(co_await asio::this_coro::executor, host, std::move(clock));
  std::shared_ptr<const mcp::McpToolTransport> transport =
      mcp::make_transport(mcp::McpToolTransport::ComputerHttp(std::move(desktop)));
  // The transport is passed as a shared copy because the dispatcher takes the same one over in the
  // next statement.
  ComputerSurface surface = co_await load_computer_mcp_surface(transport, vision);
  ComputerDispatchTool tool(std::move(transport), vision, std::move(surface.actions), std::move(surface.arg_docs),
                            std::move(gate));
  co_return into_dynamic(std::move(tool));
}

}  // namespace tolvo::agent::tools::computer::computer_registry
