// Strict reading of JSON records: an object whose keys may appear only once,
// and typed field getters that name the field in their errors
// ("missing field `x`", "duplicate field `x`", "invalid type: ..., expected ...").
//
// Also the one way to write JSON text: invalid UTF-8 in strings is replaced,
// never thrown. Pure functions; thread-safe.
#ifndef TOLVO_LIB_JSON_STRICT_H_
#define TOLVO_LIB_JSON_STRICT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/json/depth.h"

namespace tolvo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every parse below refuses text nested deeper than kMaxDepth (depth.h),
// or than `max_depth` where one is given: a record of the host's own that
// holds an outside value a few levels down allows those levels more.

// Parses one JSON value (nothing but white space after it).
Result<Json> parse(std::string_view text, size_t max_depth = kMaxDepth);
// The same, keeping the order of object keys.
Result<OrderedJson> parse_ordered(std::string_view text);

// Parses one JSON value in which no object, at any depth, has a key twice.
Result<Json> parse_unique(std::string_view text);

// Parses one JSON value; when it is an object, its keys are unique (nested
// objects are not checked).
Result<Json> parse_top_unique(std::string_view text, size_t max_depth = kMaxDepth);

// Parses one JSON object whose top-level keys are unique.
Result<Json> parse_record(std::string_view text, size_t max_depth = kMaxDepth);

// Typed fields of a record parsed by parse_record.
Result<std::string> required_string(const Json& record, std::string_view key);
Result<std::string> string_or(const Json& record, std::string_view key, std::string_view fallback);
Result<std::uint64_t> required_u64(const Json& record, std::string_view key);
Result<bool> bool_or(const Json& record, std::string_view key, bool fallback);

// Optional typed fields: a missing key and JSON null both give none. An
// unsigned field refuses negative and fractional numbers.
Result<std::optional<std::string>> optional_string(const Json& record, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const Json& record, std::string_view key);
// A signed 64-bit field; refuses fractions and values outside its range.
Result<std::optional<std::int64_t>> optional_i64(const Json& record, std::string_view key);
// A whole number within the signed 32-bit range.
Result<std::optional<std::int32_t>> optional_i32(const Json& record, std::string_view key);
Result<std::optional<bool>> optional_bool(const Json& record, std::string_view key);
// A list of strings; a non-list value or a non-string element fails.
Result<std::optional<std::vector<std::string>>> optional_string_list(const Json& record, std::string_view key);

// How a value's type reads in errors: "null", "boolean `true`",
// "integer `3`", "floating point `1.5`", "string", "sequence", "map".
std::string describe_type(const Json& value);

// "invalid type: <describe_type(value)>, expected <expected> for field `<key>`".
Error invalid_type(std::string_view key, const Json& value, std::string_view expected);

// The string member `key` of `value` when `value` is an object and the member
// a string; nothing otherwise (missing, another type, not an object).
std::optional<std::string> string_member(const Json& value, std::string_view key);

// Makes room in the object `value` for `more` members beyond those it holds.
// An ordered object is a vector of (const key, value) pairs, and growing it
// copies every value it holds, a long text whole: reserve before a long value
// goes in when members follow it.
void reserve_members(OrderedJson& value, size_t more);

// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& value, int indent = -1);
std::string dump(const OrderedJson& value, int indent = -1);

// Compact text of a value that must go out exactly as it is: a string
// holding invalid UTF-8 fails (the error names the byte) instead of being
// replaced.
Result<std::string> dump_exact(const OrderedJson& value);

}  // namespace tolvo::json

#endif  // TOLVO_LIB_JSON_STRICT_H_
