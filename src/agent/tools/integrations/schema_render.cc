/*
 * Renders JSON Schemas as short Markdown along two separate paths. The input path parses the
 * schema text, flattens its top-level properties into sorted fields with one-phrase labels, and
 * prints one bullet per field. The output path renders the whole schema recursively, with unions,
 * array items and object properties calling back into the same type renderer, then cuts the text
 * to length and wraps it in a code fence. Both append to the caller's string and share the small
 * lookup helpers, whose pointers reach into the parsed schema and are valid only while it lives.
 */
#include "src/agent/tools/integrations/schema_render.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/integrations/actions.h"

namespace tolvo::agent::tools::integrations::schema_render {
namespace {

using json::OrderedJson;

constexpr std::string_view kInputNone = "\n**Input:** none\n\n";
constexpr std::string_view kNestedPlaceholder = "{ /* nested; deeper fields omitted */ }";
// Starts with a newline so that the marker gets a line of its own, wherever the cut fell.
constexpr std::string_view kTruncatedMarker = "\n// … truncated";
constexpr size_t kEnumAlternatives = 12;
constexpr size_t kCommentChars = 80;
// 77 characters plus the three dots come to 80, so a shortened comment is never longer than
// kCommentChars.
constexpr size_t kCommentKeep = 77;

// Null covers both a missing key and a value that is not an object, so callers can chain lookups
// without checking the schema's shape first.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_array(const OrderedJson* v) { return v != nullptr && v->is_array() && !v->empty(); }

// Sorting makes the rendering independent of the order in which the schema lists its properties.
// The order is bytewise, so "Zed" comes before "arr".
std::vector<std::string> sorted_keys(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A missing or malformed "required" yields an empty list, which makes every property optional.
// Entries that are not strings are skipped.
std::vector<std::string> required_set(const OrderedJson& schema) {
  std::vector<std::string> out;
  if (const OrderedJson* r = member(schema, "required"); r != nullptr && r->is_array()) {
    for (const OrderedJson& m : *r) {
      if (m.is_string()) out.push_back(m.get<std::string>());
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string compact(const OrderedJson& v) { return json::dump(v); }

// Listed properties win: when there are some, additionalProperties is not rendered at all.
// Otherwise the object becomes "{}" or a Record.
std::string ts_object(const OrderedJson& schema, int depth, int limit) {
  const OrderedJson* properties = member(schema, "properties");
  if (properties != nullptr && properties->is_object() && !properties->empty()) {
    // Only objects with listed properties collapse here. With a limit of 6, those at depths 0 to 5
    // are written out and one at depth 6 becomes the placeholder.
    if (depth >= limit) return std::string(kNestedPlaceholder);
    const std::vector<std::string> required = required_set(schema);
    std::string out = "{\n";
    // Fields sit one level deeper than the closing brace: at depth 1 they get four spaces and the
    // brace two.
    const std::string indent(2 * static_cast<size_t>(depth + 1), ' ');
    for (const std::string& name : sorted_keys(*properties)) {
      // The const lookup needs an existing key, which holds because the names come from this same
      // object.
      const OrderedJson& property = (*properties)[name];
      out += indent;
      out += name;
      if (!contains(required, name)) out += "?";
      out += ": ";
      out += ts_type(property, depth + 1, limit);
      out += ";";
      if (const OrderedJson* d = member(property, "description"); d != nullptr && d->is_string()) {
        std::string_view text = utf8::trim(d->get_ref<const std::string&>());
        if (!text.empty()) {
          out += "  // ";
          // Length is counted in characters, not bytes, so the cut cannot split a multi-byte
          // character. 80 characters stay whole; 81 become 77 and the dots.
          if (utf8::char_count(text) > kCommentChars) {
            out += utf8::first_chars(text, kCommentKeep);
            out += "...";
          } else {
            out += text;
          }
        }
      }
      out += "\n";
    }
    out += std::string(2 * static_cast<size_t>(depth), ' ');
    out += "}";
    return out;
  }
  const OrderedJson* extra = member(schema, "additionalProperties");
  if (extra != nullptr && extra->is_boolean() && !extra->get<bool>()) return "{}";
  // This recursion does not check the limit itself, so nested records keep going past it and end
  // only where the schema does.
  if (extra != nullptr && extra->is_object()) return fmt::format("Record<string, {}>", ts_type(*extra, depth + 1, limit));
  return "Record<string, unknown>";
}

// Reduces "type" to a single name. In a list the first string other than "null" wins, so
// ["null","string"] gives "string" and the nullability is not shown. No value means that there was
// no usable name, and the caller then looks at the schema's other keys.
std::optional<std::string> ts_type_name(const OrderedJson& schema) {
  const OrderedJson* type = member(schema, "type");
  if (type == nullptr) return std::nullopt;
  if (type->is_string()) return type->get<std::string>();
  if (!type->is_array()) return std::nullopt;
  bool any_string = false;
  for (const OrderedJson& t : *type) {
    if (!t.is_string()) continue;
    any_string = true;
    if (t.get_ref<const std::string&>() != "null") return t.get<std::string>();
  }
  if (any_string) return "null";
  return std::nullopt;
}

}  // namespace

std::string skill_property_description(const OrderedJson* schema) {
  if (schema == nullptr) return "";
  const OrderedJson* d = member(*schema, "description");
  if (d == nullptr || !d->is_string()) return "";
  return std::string(utf8::trim(d->get_ref<const std::string&>()));
}

// Members that are not objects are skipped, and equal labels are kept: two string members give
// "string | string". If nothing is left the label is "any".
std::string skill_union_label(const OrderedJson& members) {
  std::vector<std::string> labels;
  for (const OrderedJson& m : members) {
    if (m.is_object()) labels.push_back(skill_type_label(&m));
  }
  if (labels.empty()) return "any";
  return fmt::format("{}", fmt::join(labels, " | "));
}

// The checks run from most to least specific: enum, then oneOf, then anyOf, then type. An empty
// enum or union array falls through to the next check. A list of types is not resolved here and
// gives "any", unlike in the output path.
std::string skill_type_label(const OrderedJson* schema) {
  if (schema == nullptr || !schema->is_object()) return "any";
  if (const OrderedJson* e = member(*schema, "enum"); non_empty_array(e)) {
    std::vector<std::string> parts;
    // Strings lose their quotes while other values keep their JSON form, so ["a",1,null] reads
    // "a,1,null".
    for (const OrderedJson& m : *e) parts.push_back(m.is_string() ? m.get<std::string>() : compact(m));
    return fmt::format("enum: {}", fmt::join(parts, ","));
  }
  if (const OrderedJson* u = member(*schema, "oneOf"); non_empty_array(u)) return skill_union_label(*u);
  if (const OrderedJson* u = member(*schema, "anyOf"); non_empty_array(u)) return skill_union_label(*u);
  const OrderedJson* type = member(*schema, "type");
  if (type == nullptr || !type->is_string()) return "any";
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "null" || t == "object" || t == "string" || t == "boolean") return t;
  if (t == "number" || t == "integer") return "number";
  if (t == "array") {
    const OrderedJson* items = member(*schema, "items");
    if (items != nullptr && items->is_object()) return "array of " + skill_type_label(items);
    return "array";
  }
  return "any";
}

std::vector<SkillInputField> parse_skill_input_fields(const OrderedJson& schema) {
  std::vector<SkillInputField> fields;
  const OrderedJson* properties = member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return fields;
  const std::vector<std::string> required = required_set(schema);
  for (const std::string& name : sorted_keys(*properties)) {
    const OrderedJson& p = (*properties)[name];
    // A property may be a bare value such as true. Passing null then gives it the label "any" and
    // an empty description instead of dropping the field.
    const OrderedJson* object = p.is_object() ? &p : nullptr;
    fields.push_back({name, skill_type_label(object), skill_property_description(object), contains(required, name)});
  }
  return fields;
}

void write_skill_input_section(std::string& out, std::string_view input_schema) {
  const std::optional<OrderedJson> schema = actions::parse_schema(input_schema);
  const OrderedJson* properties = schema ? member(*schema, "properties") : nullptr;
  if (properties == nullptr || !properties->is_object()) {
    out += kInputNone;
    return;
  }
  const std::vector<SkillInputField> fields = parse_skill_input_fields(*schema);
  if (fields.empty()) {
    out += kInputNone;
    return;
  }
  out += "\n**Input:**\n\n";
  for (const SkillInputField& f : fields) {
    out += "- `";
    out += f.name;
    if (!f.required) out += "?";
    out += "` ";
    out += f.type_label;
    if (!f.description.empty()) {
      out += " - ";
      out += f.description;
    }
    out += "\n";
  }
  out += "\n";
}

// Duplicates are judged by rendered text, so two different schemas that print alike appear once.
// Depth is passed on unchanged because a union adds no nesting level.
std::string ts_union(const OrderedJson& members, int depth, int limit) {
  std::vector<std::string> kept;
  for (const OrderedJson& m : members) {
    std::string r = ts_type(m, depth, limit);
    if (!contains(kept, r)) kept.push_back(std::move(r));
  }
  return fmt::format("{}", fmt::join(kept, " | "));
}

std::string ts_type(const OrderedJson& schema, int depth, int limit) {
  if (!schema.is_object()) return "unknown";
  if (const OrderedJson* e = member(schema, "enum"); non_empty_array(e)) {
    std::vector<std::string> parts;
    // Values are dumped as JSON, so strings keep their quotes and read as literal types. Past
    // twelve values the rest are replaced by one "string" alternative.
    for (size_t i = 0; i < e->size() && i < kEnumAlternatives; ++i) parts.push_back(compact((*e)[i]));
    if (e->size() > kEnumAlternatives) parts.push_back("string");
    return fmt::format("{}", fmt::join(parts, " | "));
  }
  if (const OrderedJson* u = member(schema, "anyOf"); non_empty_array(u)) return ts_union(*u, depth, limit);
  if (const OrderedJson* u = member(schema, "oneOf"); non_empty_array(u)) return ts_union(*u, depth, limit);
  const std::optional<std::string> name = ts_type_name(schema);
  if (!name) {
    const OrderedJson* properties = member(schema, "properties");
    // Without a type name, a schema still counts as an object if it lists properties or has
    // additionalProperties of any value. An empty "properties" alone is not enough and gives
    // "unknown".
    if ((properties != nullptr && properties->is_object() && !properties->empty()) ||
        member(schema, "additionalProperties") != nullptr) {
      return ts_object(schema, depth, limit);
    }
    return "unknown";
  }
  if (*name == "null" || *name == "string" || *name == "boolean") return *name;
  if (*name == "number" || *name == "integer") return "number";
  if (*name == "array") {
    const OrderedJson* items = member(schema, "items");
    std::string item = items != nullptr && items->is_object() ? ts_type(*items, depth + 1, limit) : "unknown";
    // Without parentheses the brackets would bind to the last alternative only: "string |
    // number[]" is not "(string | number)[]". The search covers the whole text, so a union deep
    // inside an object also adds them.
    if (item.find(" | ") != std::string::npos) return fmt::format("({})[]", item);
    return item + "[]";
  }
  if (*name == "object") return ts_object(schema, depth, limit);
  return "unknown";
}

std::string action_type_name(std::string_view name) {
  std::string out;
  bool piece_start = true;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') {
      piece_start = true;
      continue;
    }
    // Only ASCII letters are raised, which leaves UTF-8 bytes untouched. A digit also uses up the
    // start of a piece, so "2fa" stays "2fa", and capitals further on are not lowered.
    if (piece_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    piece_start = false;
    out += c;
  }
  return out;
}

void write_skill_returns_section(std::string& out, std::string_view action_name, std::string_view output_schema,
                                 int depth_limit, size_t length_limit) {
  const std::optional<OrderedJson> schema = actions::parse_schema(output_schema);
  if (!schema || !schema->is_object() || schema->empty()) return;
  std::string type = ts_type(*schema, 0, depth_limit);
  // Compares the rendered text, so an enum holding just null also counts as no output.
  if (type == "null") {
    out += "**Returns:** none\n\n";
    return;
  }
  // The limit covers the type text alone; the marker, heading and fence come on top. After a cut,
  // the semicolon appended below ends up on the marker's comment line.
  if (utf8::char_count(type) > length_limit) {
    type = std::string(utf8::first_chars(type, length_limit)) + std::string(kTruncatedMarker);
  }
  out += "**Returns:**\n\n```ts\ntype ";
  out += action_type_name(action_name);
  out += "Output = ";
  out += type;
  out += ";\n```\n\n";
}

}  // namespace tolvo::agent::tools::integrations::schema_render
