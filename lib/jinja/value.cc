/*
 * Computes what Python would for JSON values: truth, comparison, membership, length and text. The
 * functions branch on the stored JSON type, and numbers and booleans meet in numeric(), so they
 * compare by value whatever their kind. equal() also decides which list elements greater()
 * compares and what contains() finds in a list. to_str() differs from repr() only for a string at
 * the top level. Operations that can fail return Python's wording without a template location.
 */
#include "lib/jinja/value.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/base/utf8.h"

namespace tolvo::jinja {
namespace {

bool is_numeric(const Value& v) { return v.is_number() || v.is_boolean(); }

// Exact for every int64, uint64 and double on x86-64, where long double has a 64-bit mantissa.
long double numeric(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the next test, because is_number_integer() is true for unsigned values as
  // well; values from 2^63 up would not survive the conversion to int64_t.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return v.get<double>();
}

// Python's repr(float): the shortest round-trip digits, positional for
// decimal exponents in [-4, 16), scientific with a two-digit exponent otherwise.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero is handled apart because -0.0 == 0 holds, so only the sign bit tells the two apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double. 1234.5 becomes "1.2345e+03", which the code below splits into the digits "12345" and
  // the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // 0.0015 has the digits "15" and exponent -3, so two zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // The number of digits before the point. 1234.5 has exponent 3, so four digits go before the
      // point and "5" after it. 1e15 has one digit for sixteen places, so fifteen zeros and ".0"
      // follow.
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  // Scientific form leaves out the point when there is a single digit: 1e16 prints as "1e+16",
  // while 1.5e-7 prints as "1.5e-07".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  return out;
}

// Python's str.isprintable() for one character.
bool is_printable(char32_t c) {
  // The plain space is itself in category ZS, which the switch rejects, so it has to be accepted
  // first.
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

std::string str_repr(std::string_view s) {
  char quote = '\'';
  // Double quotes are used only when they avoid escaping: it's prints as "it's", but a text with
  // both kinds of quote stays in single quotes, with its single quotes escaped.
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  std::string out(1, quote);
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = utf8::decode(s, &pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x7f || is_printable(c)) {
      utf8::append(&out, c);
    } else if (c <= 0xff) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c <= 0xffff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += quote;
  return out;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  // Each decode moves pos past one character, so the number of steps is the length: "é" is two
  // bytes and counts as one.
  for (size_t pos = 0; pos < s.size(); ++n) utf8::decode(s, &pos);
  return n;
}

}  // namespace

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // Both zeros are false here, and NaN is true, since it differs from 0.
      return numeric(v) != 0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary:
      return !v.empty();
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "NoneType";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::string:
      return "str";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "dict";
    case Value::value_t::binary:
      return "bytes";
    case Value::value_t::discarded:
      break;
  }
  return "object";
}

bool equal(const Value& a, const Value& b) {
  // Must precede the type check: 1, 1.0 and true have different JSON types but are equal in
  // Python.
  if (is_numeric(a) && is_numeric(b)) return numeric(a) == numeric(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      // Looking up by key makes the order of entries irrelevant, which the == of an
      // insertion-ordered object would not. As the sizes agree and keys are unique, searching in
      // one direction is enough.
      auto it = b.find(key);
      if (it == b.end() || !equal(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

Result<bool> greater(const Value& a, const Value& b) {
  if (is_numeric(a) && is_numeric(b)) return numeric(a) > numeric(b);
  if (a.is_string() && b.is_string()) {
    // Byte order of UTF-8 is code-point order.
    return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
  }
  if (a.is_array() && b.is_array()) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      // The first unequal pair decides: [1, 9] is greater than [1, 2, 5] because 9 > 2. If that
      // pair has no order, as in [1, "a"] and [1, 2], the whole comparison fails with the
      // elements' types in the message.
      if (!equal(a[i], b[i])) return greater(a[i], b[i]);
    }
    // One list is a prefix of the other here, so the longer one is greater: [1, 2] > [1].
    return a.size() > b.size();
  }
  return fail(fmt::format("'>' not supported between instances of '{}' and '{}'", type_name(a),
                          type_name(b)));
}

Result<bool> contains(const Value& container, const Value& item) {
  if (container.is_string()) {
    if (!item.is_string()) {
      return fail(fmt::format("'in <string>' requires string as left operand, not {}",
                              type_name(item)));
    }
    // A string is searched for a substring, not for one character; the empty string is found in
    // any string.
    return container.get_ref<const std::string&>().find(item.get_ref<const std::string&>()) !=
           std::string::npos;
  }
  if (container.is_array()) {
    for (const Value& element : container) {
      // Uses equal(), so 1 is found in [true] and 1.0 in [1].
      if (equal(element, item)) return true;
    }
    return false;
  }
  if (container.is_object()) {
    // Python hashes a key before looking it up, so a list or dict is an error even when the
    // container is empty.
    if (item.is_array() || item.is_object()) {
      return fail(fmt::format("unhashable type: '{}'", type_name(item)));
    }
    // JSON keys are strings, so a number, a boolean or none is simply not found, without an error.
    return item.is_string() && container.contains(item.get_ref<const std::string&>());
  }
  return fail(fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

Result<int64_t> length(const Value& v) {
  if (v.is_string()) return static_cast<int64_t>(code_points(v.get_ref<const std::string&>()));
  if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
  return fail(fmt::format("object of type '{}' has no len()", type_name(v)));
}

std::string to_str(const Value& v) {
  // Quotes are left off only at the top level: "a" prints as a, but ["a"] prints as ['a'].
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string repr(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "None";
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that integers above the int64_t range print with their
    // full value.
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return float_repr(v.get<double>());
    case Value::value_t::string:
      return str_repr(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += repr(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted and escaped like string values: {"a": [1.0, null]} prints as {'a': [1.0,
        // None]}.
        out += str_repr(key);
        out += ": ";
        out += repr(value);
      }
      return out + "}";
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return "<object>";
}

}  // namespace tolvo::jinja
