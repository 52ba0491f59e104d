/*
 * Scans the raw bytes once with a running bracket counter, jumping over strings so that their
 * brackets don't count, and stops at the first opening bracket that passes the limit.
 */
#include "lib/json/depth.h"

#include <cstring>

#include <fmt/format.h>

namespace tolvo::json {

Result<void> check_depth(std::string_view text, size_t limit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t depth = 0;
  while (p != end) {
    const char c = *p++;
    switch (c) {
      case '[':
      case '{':
        if (++depth > limit) return fail(fmt::format("JSON nested deeper than the limit of {} levels", limit));
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned count below zero; text such as `]` is left for
        // the parse.
        if (depth > 0) --depth;
        break;
      case '"':
        // Skip the string: up to the quote that no backslash escapes.
        for (;;) {
          const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
          if (q == nullptr) return {};  // unterminated: the parse refuses it
          const char* quote = static_cast<const char*>(q);
          size_t backslashes = 0;
          while (quote - backslashes > p && *(quote - backslashes - 1) == '\\') ++backslashes;
          p = quote + 1;
          // An even run is made of escaped backslashes, so `\\"` ends the string while `\"` goes
          // on.
          if (backslashes % 2 == 0) break;
        }
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace tolvo::json
