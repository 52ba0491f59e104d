/*
 * Reads tool arguments that come as an object or as an array by position. A parse function turns
 * the text into a JSON value, Record::of checks its outer shape, and the typed getters look each
 * field up through find and check its type. Record holds only a pointer, so the parsed value must
 * outlive the Record and any list pointer obtained from it. Unknown keys in an object are not
 * reported here, whereas an array with too many values is refused.
 */
#include "src/agent/tools/record.h"

#include <climits>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::tools {
namespace {

using json::Json;

std::unexpected<Error> invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return std::unexpected(json::invalid_type(key, v, expected));
}

}  // namespace

// A short array passes, and its missing positions later read as absent fields. With `fields` 2, an
// array of three values gives "invalid length 3, expected struct ... with 2 elements".
Result<Record> Record::of(const Json& value, std::string_view type_name, size_t fields) {
  if (!value.is_object() && !value.is_array()) {
    return fail(fmt::format("invalid type: {}, expected struct {}", json::describe_type(value), type_name));
  }
  if (value.is_array() && value.size() > fields) {
    return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(), type_name, fields,
                            fields == 1 ? "" : "s"));
  }
  return Record(&value);
}

// Arrays use only `index` and objects only `key`, so a caller must pass a pair that means the same
// field.
const Json* Record::find(size_t index, std::string_view key) const {
  if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

// A null counts as present here, so it gives the invalid type error and not "missing field".
Result<std::string> Record::required_string(size_t index, std::string_view key) const {
  const Json* v = find(index, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return invalid_type(key, *v, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> Record::optional_string(size_t index, std::string_view key) const {
  const Json* v = find(index, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type(key, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> Record::optional_bool(size_t index, std::string_view key) const {
  const Json* v = find(index, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return invalid_type(key, *v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::int32_t>> Record::optional_i32(size_t index, std::string_view key) const {
  const Json* v = find(index, key);
  if (v == nullptr || v->is_null()) return std::optional<std::int32_t>();
  // Unsigned values are tested first because one above the signed 64-bit range would not survive
  // the read below. 2147483647 is accepted; 2147483648 fails the range test and, like a fraction,
  // falls through to the error.
  if (v->is_number_unsigned()) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT32_MAX)) return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  } else if (v->is_number_integer()) {
    const std::int64_t n = v->get<std::int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  }
  return invalid_type(key, *v, "i32");
}

Result<std::vector<std::string>> Record::string_list(size_t index, std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = find(index, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return invalid_type(key, *v, "a sequence");
  for (const Json& item : *v) {
    // One item of another type fails the whole list, and the error names the list's key, not the
    // item's position.
    if (!item.is_string()) return invalid_type(key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Null is an error here, unlike in string_list, while an empty array is accepted. The returned
// pointer refers into the borrowed value.
Result<const Json*> Record::required_list(size_t index, std::string_view key) const {
  const Json* v = find(index, key);
  if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!v->is_array()) return invalid_type(key, *v, "a sequence");
  return v;
}

Result<Json> parse_nested_arguments(std::string_view text) {
  // Only a text that is null as a whole is replaced; an empty text still goes to the parser.
  if (utf8::trim(text) == "null") return Json::object();
  return json::parse_unique(text);
}

Result<Json> parse_record_arguments(std::string_view text) {
  if (utf8::trim(text) == "null") return Json::object();
  return json::parse_top_unique(text);
}

Result<json::OrderedJson> parse_ordered_arguments(std::string_view text) {
  if (utf8::trim(text) == "null") return json::OrderedJson::object();
  return json::parse_ordered(text);
}

// Follows the lookup of Record::find for the order-keeping type, but takes a value of any shape: a
// scalar record gives none. The field is returned as a copy, so it does not depend on `record`
// staying alive. For ["a", null], index 0 gives "a", and indexes 1 and 2 both give none.
std::optional<json::OrderedJson> ordered_field(const json::OrderedJson& record, size_t index, std::string_view key) {
  const json::OrderedJson* v = nullptr;
  if (record.is_array()) {
    if (index < record.size()) v = &record[index];
  } else if (record.is_object()) {
    const auto it = record.find(key);
    if (it != record.end()) v = &*it;
  }
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace tolvo::agent::tools
