#include "lib/base/escape.h"

#include "lib/base/utf8.h"

namespace tolvo::utf8 {

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t n = control_length(s, pos);
    if (n == 0) {
      out.push_back(s[pos++]);
      continue;
    }
    size_t at = pos;
    const char32_t c = decode(s, &at);
    pos += n;
    switch (c) {
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    out += "\\u{";
    bool digits = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned d = (c >> shift) & 0xF;
      if (d == 0 && !digits && shift > 0) continue;
      digits = true;
      out.push_back(kHex[d]);
    }
    out.push_back('}');
  }
  return out;
}

}  // namespace tolvo::utf8
