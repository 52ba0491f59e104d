// The tool names of the in-app browser host's embedded catalog: of the tools
// that host lists, only these are offered to the model.
//
// Built once on first use, never changed; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_

#include <set>
#include <string>

namespace tolvo::agent::tools::mcp::catalog::allowlist {

inline constexpr const char* kCatalogVersion = "6";

const std::set<std::string, std::less<>>& get();

}  // namespace tolvo::agent::tools::mcp::catalog::allowlist

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_
