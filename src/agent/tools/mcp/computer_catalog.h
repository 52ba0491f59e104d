// The desktop action catalog: the embedded computer-agent-tools.json that
// names the desktop host's tools the model may use. Inside the system they
// carry the catalog's prefix ("computer_click"); the model calls them by
// their bare names as actions of the `computer` tool.
//
// The catalog is parsed once, on first use, and the allowlist set built from
// it once; both are read-only afterwards. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_CATALOG_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_CATALOG_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolvo::agent::tools::mcp::computer_catalog {

struct CatalogTool {
  std::string name;  // the bare action name as the host lists it
  std::string description;
};

struct CatalogFile {
  std::string version;
  std::string prefix;
  std::optional<std::string> note;  // documentation only
  std::vector<CatalogTool> tools;
};

// The embedded file's text.
std::string_view embedded_text();

// The process-wide catalog; aborts with "computer-agent-tools.json must
// parse" if the embedded text does not (it always does).
const CatalogFile& load();

// A copy of the catalog's version ("8").
std::string catalog_version();

// The prefix followed by `name` (unchecked).
std::string with_prefix(std::string_view name);

// `name` without the leading prefix (empty for the bare prefix); none when
// it does not start with it.
std::optional<std::string_view> strip_prefix(std::string_view name);

// A new set of the catalog's tool names.
std::unordered_set<std::string> bare_allowlist();

// The process-wide allowlist set.
const std::unordered_set<std::string>& allowlist();

// True when the bare name (the prefix stripped once) is non-empty and in the
// allowlist; exact bytes, no trimming or case folding.
bool is_allowed(std::string_view name);

}  // namespace tolvo::agent::tools::mcp::computer_catalog

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_COMPUTER_CATALOG_H_
