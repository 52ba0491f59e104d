// An action's input and output JSON Schemas as the short Markdown the model
// reads instead: an "Input" list of the top-level fields, and a "Returns"
// block with the output as a TypeScript-like type. Used by tool_search's
// renderings and run_tool's corrective replies.
//
// Schemas are parsed with actions::parse_schema, so nesting is bounded and
// every walk here is too. Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_SCHEMA_RENDER_H_
#define TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_SCHEMA_RENDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.h"

namespace tolvo::agent::tools::integrations::schema_render {

struct SkillInputField {
  std::string name;
  std::string type_label;
  std::string description;  // may be empty
  bool required = false;
  friend bool operator==(const SkillInputField&, const SkillInputField&) = default;
};

// Appends "\n**Input:**\n\n" and one line per field, or "\n**Input:** none\n\n".
void write_skill_input_section(std::string& out, std::string_view input_schema);

// Appends the "**Returns:**" block of `output_schema`, or nothing when it is
// unusable or empty. The type text is cut at `length_limit` characters.
void write_skill_returns_section(std::string& out, std::string_view action_name, std::string_view output_schema,
                                 int depth_limit, size_t length_limit);

// The top-level fields of a parsed input schema, by name (bytewise).
std::vector<SkillInputField> parse_skill_input_fields(const json::OrderedJson& schema);

// The short label of a property schema; null: the schema is not an object.
std::string skill_type_label(const json::OrderedJson* schema);
std::string skill_union_label(const json::OrderedJson& members);
std::string skill_property_description(const json::OrderedJson* schema);

// The TypeScript-like type of `schema` at `depth` (objects at `limit` collapse).
std::string ts_type(const json::OrderedJson& schema, int depth, int limit);
std::string ts_union(const json::OrderedJson& members, int depth, int limit);

// "post-message" -> "PostMessage"; separators only -> "".
std::string action_type_name(std::string_view name);

}  // namespace tolvo::agent::tools::integrations::schema_render

#endif  // TOLVO_SRC_AGENT_TOOLS_INTEGRATIONS_SCHEMA_RENDER_H_
