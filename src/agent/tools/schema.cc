/*
 * Builds JSON Schema fragments from property tables and normalises action names. Keys keep the
 * order in which they are assigned, so the statement order below is the order in the output.
 */
#include "src/agent/tools/schema.h"

#include <utility>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools {

using json::OrderedJson;

OrderedJson table_properties(std::span<const PropertyRow> rows, const OrderedJson& actions) {
  OrderedJson properties = OrderedJson::object();
  for (const PropertyRow& row : rows) {
    OrderedJson prop = OrderedJson::object();
    prop["type"] = row.type;
    // Only a row with this exact name uses `actions`; for other tables the argument has no effect.
    if (row.name == "action") prop["enum"] = actions;
    prop["description"] = row.description;
    if (!row.items.empty()) prop["items"] = {{"type", row.items}};
    properties[std::string(row.name)] = std::move(prop);
  }
  return properties;
}

OrderedJson object_schema(OrderedJson properties, OrderedJson required) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

// For example, " List " becomes "list".
std::string normalize_action(std::string_view action) { return utf8::ascii_lower(utf8::trim(action)); }

}  // namespace tolvo::agent::tools
