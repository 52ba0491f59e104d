// Typed fields of a tool argument record that may come as a JSON object or,
// by position, as an array holding the fields in declaration order. Errors
// name the field ("missing field `x`", "invalid type: ..., expected ... for
// field `x`"). Optional fields read JSON null as absent.
//
// A view borrows its value; pure functions, thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_RECORD_H_
#define TOLVO_SRC_AGENT_TOOLS_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools {

class Record {
 public:
  // `value` as a record of the type `type_name` (named in the errors) with
  // `fields` fields: an object, or an array of at most `fields` values.
  static Result<Record> of(const json::Json& value, std::string_view type_name, size_t fields);

  // The field at `key` (or position `index`); nullptr when absent.
  const json::Json* find(size_t index, std::string_view key) const;

  Result<std::string> required_string(size_t index, std::string_view key) const;
  Result<std::optional<std::string>> optional_string(size_t index, std::string_view key) const;
  Result<std::optional<bool>> optional_bool(size_t index, std::string_view key) const;
  // A whole number within the signed 32-bit range.
  Result<std::optional<std::int32_t>> optional_i32(size_t index, std::string_view key) const;
  // A list of strings; empty when absent or null.
  Result<std::vector<std::string>> string_list(size_t index, std::string_view key) const;
  // A required list of any values (records, for instance).
  Result<const json::Json*> required_list(size_t index, std::string_view key) const;

 private:
  explicit Record(const json::Json* value) : value_(value) {}
  const json::Json* value_;
};

// A whole arguments text parsed with every object's keys unique at any depth;
// the trimmed text "null" reads as an empty object.
Result<json::Json> parse_nested_arguments(std::string_view text);

// A whole arguments text whose top-level object has each key once (values
// that may hold any JSON are not checked); "null" reads as an empty object.
Result<json::Json> parse_record_arguments(std::string_view text);

// The same text parsed again keeping member order, for the fields that hold
// any JSON value; "null" reads as an empty object.
Result<json::OrderedJson> parse_ordered_arguments(std::string_view text);

// The field at `key` (or position `index`) of an order-keeping parse; none
// when absent or null.
std::optional<json::OrderedJson> ordered_field(const json::OrderedJson& record, size_t index, std::string_view key);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_RECORD_H_
