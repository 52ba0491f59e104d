/*
 * Turns the browser catalog's JSON text, linked in as a constant, into typed records, and those
 * into tool infos, a version string and a name set. Every result except the raw text passes
 * through parse_catalog, which ends the process on a malformed document, so callers have no error
 * to handle. The name set behind allowlist::get is the one result kept between calls.
 */
#include "src/agent/tools/mcp/catalog.h"

#include <cstdio>
#include <cstdlib>

namespace tolvo::agent::tools::mcp::catalog {

// Generated from browser-agent-tools.json at configure time.
extern const std::string_view kBrowserCatalogJson;

namespace {

using json::OrderedJson;

constexpr std::string_view kMustParse = "browser-agent-tools.json must parse";

[[noreturn]] void die(std::string_view detail) {
  // The precision arguments bound both prints, because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kMustParse.size()), kMustParse.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The returned reference points into `object` and lives no longer than that document, so
// parse_catalog copies what it keeps.
const OrderedJson& member(const OrderedJson& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) die(std::string("missing field `") + std::string(key) + "`");
  return *it;
}

std::string string_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson& value = member(object, key);
  if (!value.is_string()) die(std::string("field `") + std::string(key) + "` must be a string");
  return value.get<std::string>();
}

}  // namespace

std::string_view embedded_text() { return kBrowserCatalogJson; }

CatalogFile parse_catalog() {
  // With exceptions off, a syntax error comes back as a discarded value, which the next check
  // turns into an abort.
  OrderedJson doc = OrderedJson::parse(kBrowserCatalogJson, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) die("not a JSON object");
  CatalogFile file;
  file.version = string_member(doc, "version");
  const OrderedJson& tools = member(doc, "tools");
  if (!tools.is_array()) die("field `tools` must be an array");
  file.tools.reserve(tools.size());
  for (const OrderedJson& entry : tools) {
    if (!entry.is_object()) die("a tool must be an object");
    file.tools.push_back({string_member(entry, "name"), string_member(entry, "description"), member(entry, "parameters")});
  }
  return file;
}

std::vector<McpToolInfo> catalog_tools() {
  CatalogFile file = parse_catalog();
  std::vector<McpToolInfo> out;
  out.reserve(file.tools.size());
  // The reference is non-const so that strings and schemas can be moved out of `file`, which is
  // local and not read again.
  for (CatalogTool& tool : file.tools) {
    out.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.parameters), std::nullopt});
  }
  return out;
}

std::string catalog_version() { return parse_catalog().version; }

NameSet browser_tool_allowlist() {
  NameSet names;
  for (McpToolInfo& tool : catalog_tools()) names.insert(std::move(tool.name));
  return names;
}

namespace allowlist {

const NameSet& get() {
  static const NameSet names = browser_tool_allowlist();
  return names;
}

}  // namespace allowlist

}  // namespace tolvo::agent::tools::mcp::catalog
