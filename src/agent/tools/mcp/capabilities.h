// What the MCP client announces in its "initialize" request.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_CAPABILITIES_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_CAPABILITIES_H_

#include "lib/json/strict.h"

namespace tolvo::agent::tools::mcp::skills {

// {"extensions": {"io.modelcontextprotocol/skills": {}}}: the client reads
// skills that servers serve.
inline json::OrderedJson client_capabilities() {
  json::OrderedJson extensions = json::OrderedJson::object();
  extensions["io.modelcontextprotocol/skills"] = json::OrderedJson::object();
  json::OrderedJson out = json::OrderedJson::object();
  out["extensions"] = std::move(extensions);
  return out;
}

}  // namespace tolvo::agent::tools::mcp::skills

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_CAPABILITIES_H_
