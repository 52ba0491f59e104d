// Context values and the Python semantics templates apply to them.
//
// Templates see a JSON document as their context; each operation here does
// what the Python operation Jinja2 runs does on the matching Python value
// (str, int, float, bool, None, list, dict), so that output and failures
// agree with Jinja2 byte for byte. Used by the renderer; pure functions,
// safe to call from any thread.
#ifndef TOLVO_LIB_JINJA_VALUE_H_
#define TOLVO_LIB_JINJA_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolvo::jinja {

// A context value. Objects keep insertion order, which printing and
// iteration over an object show.
using Value = nlohmann::ordered_json;

// Python's bool(v): false for none, false, 0, 0.0, "", [] and {}.
bool truthy(const Value& v);

// Python's name for the type of v: "str", "int", "float", "bool", "NoneType", "list", "dict".
std::string_view type_name(const Value& v);

// Python's a == b (numbers compare by value, bool as 0 or 1; dicts ignore order).
bool equal(const Value& a, const Value& b);

// Python's a > b; fails as Python does for types that have no order between them.
Result<bool> greater(const Value& a, const Value& b);

// Python's `item in container` for a str, list or dict container.
Result<bool> contains(const Value& container, const Value& item);

// Python's len(v), in code points for a str.
Result<int64_t> length(const Value& v);

// Python's str(v): the text `{{ v }}` prints.
std::string to_str(const Value& v);

// Python's repr(v): how v prints inside a list or dict.
std::string repr(const Value& v);

}  // namespace tolvo::jinja

#endif  // TOLVO_LIB_JINJA_VALUE_H_
