// The in-app browser host's embedded tool catalog `browser-agent-tools.json`
// (version "6", 21 tools), and the allowlist that the host's listing applies.
//
// catalog_tools, catalog_version and browser_tool_allowlist parse the whole
// embedded text on every call and keep nothing, so callers call them rarely
// (once per agent build for the version). allowlist::get is built once per
// process from browser_tool_allowlist and is read without locks afterwards.
//
// Thread safety: every function may be called from any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/tools/mcp/tool_info.h"

namespace tolvo::agent::tools::mcp::catalog {

// One tool of the file: all three keys are required.
struct CatalogTool {
  std::string name;
  std::string description;
  json::OrderedJson parameters;
};

// The file: `version` and `tools` are required, other keys are ignored.
struct CatalogFile {
  std::string version;
  std::vector<CatalogTool> tools;
};

using NameSet = std::set<std::string, std::less<>>;

// The embedded text, exactly as built into the executable.
std::string_view embedded_text();

// The parsed file. The embedded text always parses; were it not to, the
// process aborts with "browser-agent-tools.json must parse".
CatalogFile parse_catalog();

// The tools in file order: name, description, input schema = `parameters`,
// no output schema.
std::vector<McpToolInfo> catalog_tools();

// The file's `version`.
std::string catalog_version();

// A new set of the tool names, exactly as written (not trimmed).
NameSet browser_tool_allowlist();

namespace allowlist {

// The process-wide set the browser host's listing keeps tools by: built
// once, on first use, from browser_tool_allowlist.
const NameSet& get();

}  // namespace allowlist

}  // namespace tolvo::agent::tools::mcp::catalog

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_CATALOG_H_
