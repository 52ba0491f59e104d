/*
 * Reads the desktop host's app listing leniently: a wrong shape in the outer levels gives an empty
 * list, while an unusable entry is skipped alone and the others keep their order.
 */
#include "src/agent/tools/mcp/computer_apps.h"

#include "src/agent/tools/mcp/computer_http/targeting.h"

namespace tolvo::agent::tools::mcp::computer_apps {

using json::OrderedJson;

namespace {

// A missing key and a non-string value both give the empty string, so callers cannot tell them
// apart.
std::string string_or_empty(const OrderedJson& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<AppRow> app_rows_from_list_apps(const OrderedJson& result) {
  std::vector<AppRow> rows;
  if (!result.is_object()) return rows;
  const auto structured = result.find("structuredContent");
  if (structured == result.end() || !structured->is_object()) return rows;
  const auto apps = structured->find("apps");
  if (apps == structured->end() || !apps->is_array()) return rows;
  for (const OrderedJson& entry : *apps) {
    if (!entry.is_object()) continue;
    // An entry without `running` is kept; it takes a value equal to false to drop one.
    if (const auto running = entry.find("running"); running != entry.end() && *running == false) continue;
    const auto pid = entry.find("pid");
    if (pid == entry.end()) continue;
    std::optional<int64_t> p = computer_http::targeting::json_i64(*pid);
    if (!p) continue;
    AppRow row;
    row.pid = *p;
    row.bundle_id = string_or_empty(entry, "bundle_id");
    row.name = string_or_empty(entry, "name");
    // A missing or non-boolean `active` leaves the row's default, false.
    if (const auto active = entry.find("active"); active != entry.end() && active->is_boolean()) {
      row.active = active->get<bool>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tolvo::agent::tools::mcp::computer_apps
