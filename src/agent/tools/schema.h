// Pieces of the tools' parameter schemas that several tools build alike, and
// the way the tools with an `action` argument read it.
//
// Plain functions; safe from any thread.
#ifndef TOLVO_SRC_AGENT_TOOLS_SCHEMA_H_
#define TOLVO_SRC_AGENT_TOOLS_SCHEMA_H_

#include <span>
#include <string>
#include <string_view>

#include "lib/json/strict.h"

namespace tolvo::agent::tools {

// One row of a tool's property table.
struct PropertyRow {
  std::string_view name;
  std::string_view type;  // JSON Schema type
  std::string_view description;
  std::string_view items = {};  // an array's item type, or empty
};

// The rows as schema properties, in order, each
// {"type", ["enum": actions on the row named "action"], "description", ["items": {"type"}]}.
json::OrderedJson table_properties(std::span<const PropertyRow> rows, const json::OrderedJson& actions);

// {"type": "object", "properties": properties, "required": required}.
json::OrderedJson object_schema(json::OrderedJson properties, json::OrderedJson required);

// `action` trimmed of white space, its ASCII letters lower-cased: how every
// tool with an `action` argument matches it.
std::string normalize_action(std::string_view action);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_SCHEMA_H_
