/*
 * Parses JSON text under a nesting bound and reads typed fields out of the result, turning
 * nlohmann's parse exceptions into failed results. Text passes check_depth before nlohmann sees
 * it, and the parses that refuse duplicates then watch key events through a callback. The field
 * readers look up one key and report a wrong type through invalid_type, whose wording comes from
 * describe_type. An absent key becomes an error, a fallback or an empty optional, depending on the
 * reader. Writing goes to the compact writer or to nlohmann's own, depending on the indent.
 */
#include "lib/json/strict.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/json/compact.h"

namespace tolvo::json {
namespace {

// Thrown from a parser callback to abandon the parse. It does not derive from nlohmann's
// exception, so a catch clause of its own builds the message.
struct DuplicateKey {
  std::string key;
};

Error missing(std::string_view key) { return Error::msg(fmt::format("missing field `{}`", key)); }

template <class J>
Result<J> parse_as(std::string_view text, size_t max_depth) {
  if (Result<void> bounded = check_depth(text, max_depth); !bounded) return fail(std::move(bounded.error()));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Numbers and booleans are shown with their value, strings by kind alone, so a long text never
// lands in an error message. Binary values fall to `value`.
std::string describe_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return Error::msg(fmt::format("invalid type: {}, expected {} for field `{}`", describe_type(v), expected, key));
}

Result<Json> parse(std::string_view text, size_t max_depth) { return parse_as<Json>(text, max_depth); }
Result<OrderedJson> parse_ordered(std::string_view text) { return parse_as<OrderedJson>(text, kMaxDepth); }

Result<Json> parse_unique(std::string_view text) {
  if (Result<void> bounded = check_depth(text); !bounded) return fail(std::move(bounded.error()));
  std::vector<std::set<std::string, std::less<>>> open;  // keys seen, per open object
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // Only the innermost open object's set is tested, so `{"a":{"a":1}}` passes and
        // `{"a":1,"a":2}` fails.
        if (!open.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default: break;
    }
    // True keeps the parsed value; false would drop it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_top_unique(std::string_view text, size_t max_depth) {
  if (Result<void> bounded = check_depth(text, max_depth); !bounded) return fail(std::move(bounded.error()));
  std::set<std::string, std::less<>> seen;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object arrive at depth 1 and those of nested objects deeper, so
    // `{"a":{"b":1,"b":2}}` passes.
    if (depth == 1 && event == Json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) throw DuplicateKey{key};
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return value;
}

Result<Json> parse_record(std::string_view text, size_t max_depth) {
  Result<Json> value = parse_top_unique(text, max_depth);
  // A failed parse passes through with its own message; `[1]` parses but fails here as a sequence.
  if (value && !value->is_object()) return fail("invalid type: " + describe_type(*value) + ", expected a map");
  return value;
}

Result<std::string> required_string(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  // nlohmann's find gives end() on a value that is not an object, so that case also reads as a
  // missing field.
  if (it == record.end()) return fail(missing(key));
  if (!it->is_string()) return fail(invalid_type(key, *it, "a string"));
  return it->get<std::string>();
}

Result<std::string> string_or(const Json& record, std::string_view key, std::string_view fallback) {
  // The fallback stands in for an absent key only: an explicit null goes on to required_string and
  // fails as a wrong type.
  if (!record.contains(key)) return std::string(fallback);
  return required_string(record, key);
}

Result<std::uint64_t> required_u64(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end()) return fail(missing(key));
  // The parser stores non-negative integers as unsigned, so 5 passes while -1 and 5.0 are refused.
  // A value built in code from a signed int is refused too, even when positive.
  if (!it->is_number_unsigned()) return fail(invalid_type(key, *it, "u64"));
  return it->get<std::uint64_t>();
}

Result<bool> bool_or(const Json& record, std::string_view key, bool fallback) {
  const auto it = record.find(key);
  if (it == record.end()) return fallback;
  // Null is not taken as absent here, unlike in optional_bool: it fails as a wrong type.
  if (!it->is_boolean()) return fail(invalid_type(key, *it, "a boolean"));
  return it->get<bool>();
}

Result<std::optional<std::string>> optional_string(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  // Null counts as absent, a rule the other optional readers share; a value of the wrong type is
  // still an error.
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail(invalid_type(key, *it, "a string"));
  return it->get<std::string>();
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) return fail(invalid_type(key, *it, "u64"));
  return it->get<std::uint64_t>();
}

Result<std::optional<std::int64_t>> optional_i64(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values. The range check must
  // precede the cast: 9223372036854775808, one past INT64_MAX, is refused instead of turning
  // negative.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_type(key, *it, "i64"));
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (!it->is_number_integer()) return fail(invalid_type(key, *it, "i64"));
  return it->get<std::int64_t>();
}

Result<std::optional<std::int32_t>> optional_i32(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(v);
  } else if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  }
  // Reached by out-of-range integers as well as by other types: 2147483648 ends here, while
  // -2147483648 was returned above.
  return fail(invalid_type(key, *it, "i32"));
}

Result<std::optional<bool>> optional_bool(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return fail(invalid_type(key, *it, "a boolean"));
  return it->get<bool>();
}

Result<std::optional<std::vector<std::string>>> optional_string_list(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return fail(invalid_type(key, *it, "a sequence"));
  std::vector<std::string> out;
  for (const Json& v : *it) {
    // One wrong element fails the whole list, and the error describes that element under the
    // list's key: `["a",1]` reports integer `1`.
    if (!v.is_string()) return fail(invalid_type(key, v, "a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Has no error path: a value that is not an object, an absent key and a member that is not a
// string all give an empty optional.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string dump(const Json& value, int indent) {
  // Only a negative indent means compact; 0 goes to nlohmann, which then writes line breaks
  // without blanks.
  if (indent < 0) return compact_text(value);
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// An ordered object is a vector of pairs, so after this up to `more` new keys can be added without
// a reallocation, which would move the members and invalidate references to them.
void reserve_members(OrderedJson& value, size_t more) {
  if (!value.is_object()) return;
  OrderedJson::object_t& members = value.get_ref<OrderedJson::object_t&>();
  members.reserve(members.size() + more);
}

std::string dump(const OrderedJson& value, int indent) {
  if (indent < 0) return compact_text(value);
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> dump_exact(const OrderedJson& value) {
  try {
    // The strict handler throws on invalid UTF-8 where dump would replace it, so a string that
    // cannot be written unchanged becomes a failure.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tolvo::json
