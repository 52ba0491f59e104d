// The action list of the `computer` tool for one agent build: the desktop
// host's live tool listing filtered by the catalog's allowlist, or, when the
// host cannot be reached or lists nothing allowed, the catalog's own names
// (without argument signatures). Also the assembly's whole computer surface:
// find the host, load its actions, build the dynamic tool.
//
//   ComputerSurface s = co_await load_computer_mcp_surface(transport, vision);
//   ComputerDispatchTool tool(transport, vision, s.actions, s.arg_docs, gate);
//
// Keeps no state: each build lists the host again. Runs in the building task
// and awaits only the host's listing.
#ifndef TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_REGISTRY_H_
#define TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_REGISTRY_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/llm/tool.h"
#include "lib/runtime/clock.h"
#include "src/agent/tools/computer/computer_approvals.h"
#include "src/agent/tools/mcp/tool_info.h"
#include "src/agent/tools/mcp/transport.h"
#include "src/config/settings.h"

namespace tolvo::agent::tools::computer::computer_registry {

// What the `computer` tool offers: bare action names and, by name, the
// argument signatures the live host's schemas give.
struct ComputerSurface {
  std::vector<std::string> actions;
  std::map<std::string, std::string> arg_docs;
};

// The allowlist's names (in the set's order), without zoom and
// get_desktop_state for a model without vision.
std::vector<std::string> catalog_actions(bool vision);

// The bare names of listed tools, in listing order, that the allowlist
// accepts (the same vision rule); as listed, not trimmed.
std::vector<std::string> bare_actions_from_infos(const std::vector<mcp::McpToolInfo>& infos, bool vision);

// The host's allowlisted tools with their signatures, else the catalog's
// names without signatures. Never fails.
boost::asio::awaitable<ComputerSurface> load_computer_mcp_surface(std::shared_ptr<const mcp::McpToolTransport> transport,
                                                                  bool vision);

// The assembly's `computer` tool: the host found from `host`'s settings or
// its state file (ComputerHttpMcpTransport::discover, on the calling task's
// executor), its surface, and the dispatcher over `gate` (null: no
// approvals), as a dynamic tool to register through the run's tool gate. A
// null clock is the real one.
boost::asio::awaitable<std::shared_ptr<llm::Tool>> make_computer_tool(
    config::Settings host, bool vision, std::shared_ptr<const computer_approvals::ComputerAppGate> gate,
    std::shared_ptr<runtime::Clock> clock = nullptr);

}  // namespace tolvo::agent::tools::computer::computer_registry

#endif  // TOLVO_SRC_AGENT_TOOLS_COMPUTER_COMPUTER_REGISTRY_H_
