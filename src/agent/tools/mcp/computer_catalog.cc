/*
 * Parses the embedded desktop catalog once into a process-wide record and answers prefix and
 * allowlist queries from it. parse_catalog reports a defect as an empty optional and load turns
 * that into an abort, so code behind load can rely on a complete catalog. The allowlist is a
 * second static filled through load, so callers need no set-up order.
 */
#include "src/agent/tools/mcp/computer_catalog.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/json/strict.h"
#include "src/agent/tools/mcp/json_rpc.h"

namespace tolvo::agent::tools::mcp::computer_catalog {

extern const std::string_view kCatalogJson;  // generated from computer-agent-tools.json

namespace {

// The pointer leads into `object`, so it must not outlive it; null stands for both a missing key
// and a non-string value.
const std::string* string_member(const json::OrderedJson& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<CatalogFile> parse_catalog(std::string_view text) {
  Result<json::OrderedJson> doc = json_rpc::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* version = string_member(*doc, "version");
  const std::string* prefix = string_member(*doc, "prefix");
  const auto tools = doc->find("tools");
  if (version == nullptr || prefix == nullptr || tools == doc->end() || !tools->is_array()) return std::nullopt;
  // Copies the strings, because `doc` and the pointers into it end with this function.
  CatalogFile out{*version, *prefix, std::nullopt, {}};
  // Unlike version and prefix, a missing or non-string note does not reject the file.
  if (const std::string* note = string_member(*doc, "note")) out.note = *note;
  for (const json::OrderedJson& tool : *tools) {
    if (!tool.is_object()) return std::nullopt;
    const std::string* name = string_member(tool, "name");
    const std::string* description = string_member(tool, "description");
    // One malformed tool rejects the whole file, so a defect cannot silently shorten the
    // allowlist.
    if (name == nullptr || description == nullptr) return std::nullopt;
    out.tools.push_back({*name, *description});
  }
  return out;
}

}  // namespace

std::string_view embedded_text() { return kCatalogJson; }

const CatalogFile& load() {
  // A local static is initialized once even when several threads arrive first together; the others
  // wait for it.
  static const CatalogFile catalog = [] {
    std::optional<CatalogFile> parsed = parse_catalog(kCatalogJson);
    if (!parsed) {
      std::fputs("computer-agent-tools.json must parse\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalog;
}

std::string catalog_version() { return load().version; }

std::string with_prefix(std::string_view name) { return fmt::format("{}{}", load().prefix, name); }

// The result is a view into the caller's `name` and must not outlive that buffer.
std::optional<std::string_view> strip_prefix(std::string_view name) {
  const std::string& prefix = load().prefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  return name.substr(prefix.size());
}

std::unordered_set<std::string> bare_allowlist() {
  std::unordered_set<std::string> out;
  for (const CatalogTool& tool : load().tools) out.insert(tool.name);
  return out;
}

const std::unordered_set<std::string>& allowlist() {
  static const std::unordered_set<std::string> set = bare_allowlist();
  return set;
}

bool is_allowed(std::string_view name) {
  // One prefix at most is removed: "computer_computer_click" becomes "computer_click", which is
  // not a bare catalog name, so it is refused.
  const std::string_view bare = strip_prefix(name).value_or(name);
  return !bare.empty() && allowlist().contains(std::string(bare));
}

}  // namespace tolvo::agent::tools::mcp::computer_catalog
