// Indented JSON text with a bound on its size. Indentation grows with the
// depth of every line, so the indented text of a deep value can be far
// larger than the value's compact text; `dump_pretty` stops writing once the
// text reaches `max_bytes`. Below the bound the bytes are those of
// dump(value, 2). The writer keeps its own stack, so no depth of the value
// reaches the call stack.
//
// Pure; thread-safe.
#ifndef TOLVO_LIB_JSON_PRETTY_H_
#define TOLVO_LIB_JSON_PRETTY_H_

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvo::json {

struct PrettyText {
  std::string text;  // the indented text, or its first bytes when cut
  bool cut = false;  // whether writing stopped at the bound
};

// `value` with two blanks of indent per level, one member or element per
// line, ": " after each key, as dump(value, 2) writes it; at most about
// `max_bytes` (one scalar or key past it) and then cut.
PrettyText dump_pretty(const nlohmann::ordered_json& value, size_t max_bytes);

}  // namespace tolvo::json

#endif  // TOLVO_LIB_JSON_PRETTY_H_
