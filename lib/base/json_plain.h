// Word-at-a-time test for the bytes of a JSON string that need neither an
// escape nor a UTF-8 check: the fast path of the JSON writers and scanners
// that handle long strings (base64 images run to megabytes).
//
// Pure; thread-safe.
#ifndef TOLVO_LIB_BASE_JSON_PLAIN_H_
#define TOLVO_LIB_BASE_JSON_PLAIN_H_

#include <cstdint>

namespace tolvo {

// Whether each of the 8 bytes of `w` is ASCII, at least 0x20, and neither
// '"' nor '\\'.
inline bool json_plain8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool control = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return (w & kHigh) == 0 && !control && !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\'));
}

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_JSON_PLAIN_H_
