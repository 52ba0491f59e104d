// The running apps of the desktop host's "list_apps" listing, as the host's
// client (computer_http/transport.h) and the `computer` tool's app approvals
// read them. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_APPS_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_APPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::computer_apps {

// One running app of the host's listing.
struct AppRow {
  int64_t pid = 0;
  std::string bundle_id;  // empty when the host gave none
  std::string name;       // empty when the host gave none
  bool active = false;    // the frontmost app
  friend bool operator==(const AppRow&, const AppRow&) = default;
};

// The rows of a "list_apps" result: structuredContent.apps in order,
// without entries whose `running` is false and entries lacking an integer
// `pid`; empty when either level is missing or of another type.
std::vector<AppRow> app_rows_from_list_apps(const json::OrderedJson& result);

}  // namespace tolvo::agent::tools::mcp::computer_apps

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_APPS_H_
