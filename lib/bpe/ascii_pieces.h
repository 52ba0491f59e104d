// The pre-tokenizer's path for pieces that ASCII bytes decide (most of English
// text and code), inline so that the count loop (o200k.cc) scans and counts a
// piece in one place. piece_end (pretokenize.h) tries it first and reads the
// rest with its full scan over Unicode classes.
//
// Its pieces hold no byte past 0x7F but the two of a U+017F after an
// apostrophe, and it decides them on any bytes, valid UTF-8 or not: the count
// loop validates a text only from the first piece it leaves to the full scan.
//
// Pure functions; any thread may call them at any time.
#ifndef TOLVO_LIB_BPE_ASCII_PIECES_H_
#define TOLVO_LIB_BPE_ASCII_PIECES_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvo::bpe::ascii {

// What piece_end returns when a byte past 0x7F could change the piece.
inline constexpr size_t kUndecided = static_cast<size_t>(-1);

// Byte classes; kHigh is a byte past 0x7F, part of a character that only the
// full scan classifies.
enum : uint8_t {
  kUpper = 1,
  kLower = 2,
  kDigit = 4,
  kSpace = 8,  // \t \n \v \f \r and space: ASCII's Unicode White_Space
  kHigh = 16,
  kLetter = kUpper | kLower,
};

inline constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      t[b] = kHigh;
    } else if (b >= 'A' && b <= 'Z') {
      t[b] = kUpper;
    } else if (b >= 'a' && b <= 'z') {
      t[b] = kLower;
    } else if (b >= '0' && b <= '9') {
      t[b] = kDigit;
    } else if (b == ' ' || (b >= '\t' && b <= '\r')) {
      t[b] = kSpace;
    }
  }
  return t;
}();

// `(?i:'s|'t|'re|'ve|'m|'ll|'d)?` at `pos` of the `n` bytes at `p`: the end of
// the match, or `pos`.
inline size_t contraction_end(const unsigned char* p, size_t n, size_t pos) {
  if (pos + 1 >= n || p[pos] != '\'') return pos;
  const auto lower = [p, n](size_t i) -> int { return i < n ? (p[i] | 0x20) : 0; };
  switch (lower(pos + 1)) {
    case 's': case 't': case 'm': case 'd':
      return pos + 2;
    case 'r': case 'v':
      return lower(pos + 2) == 'e' ? pos + 3 : pos;
    case 'l':
      return lower(pos + 2) == 'l' ? pos + 3 : pos;
    default:
      // U+017F LATIN SMALL LETTER LONG S folds to 's'.
      if (p[pos + 1] == 0xC5 && pos + 2 < n && p[pos + 2] == 0xBF) return pos + 3;
      return pos;
  }
}

// The end of the run of lower-case ASCII letters from `q`, eight bytes at a
// time while eight remain: words are mostly lower case and several letters long.
inline size_t lower_run(const unsigned char* p, size_t n, size_t q) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (; q + 8 <= n; q += 8) {
    uint64_t x;
    std::memcpy(&x, p + q, 8);
    // Per byte, without carries between bytes: the high bit of `from_a` is set
    // when the low seven bits are 'a' or above, that of `past_z` above 'z'.
    const uint64_t low7 = x & ~kHighBits;
    const uint64_t from_a = low7 + kOnes * (0x80 - 'a');
    const uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
    const uint64_t other = ~(from_a & ~past_z & ~x) & kHighBits;
    if (other != 0) {
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
      return q + bits / 8;
    }
  }
  while (q < n && static_cast<unsigned>(p[q] - 'a') < 26u) ++q;
  return q;
}

// The end of the piece that starts at byte `pos` < `n` of the `n` bytes at `p`,
// as the full scan finds it, when the bytes it reads are ASCII or cannot change
// it; else kUndecided. No ASCII letter is both upper and lower case, so a word
// is [A-Z]*[a-z]+ or else [A-Z]+, then a contraction.
[[gnu::always_inline]] inline size_t piece_end(const unsigned char* p, size_t n, size_t pos) {
  const auto cls = [p, n](size_t i) -> uint8_t { return i < n ? kByteClasses[p[i]] : 0; };
  const uint8_t first = kByteClasses[p[pos]];
  if (first & kHigh) return kUndecided;

  // [^\r\n\p{L}\p{N}]? then letters.
  const bool prefix = !(first & (kLetter | kDigit)) && p[pos] != '\r' && p[pos] != '\n';
  const size_t letters = prefix ? pos + 1 : pos;
  const uint8_t after_prefix = cls(letters);
  if (after_prefix & kLetter) {
    size_t q = letters;
    while (cls(q) & kUpper) ++q;
    q = lower_run(p, n, q);
    if (cls(q) & kHigh) return kUndecided;  // a letter or mark may continue the word
    return contraction_end(p, n, q);
  }

  // \p{N}{1,3}
  if (first & kDigit) {
    size_t q = pos + 1;
    while (q < pos + 3 && (cls(q) & kDigit)) ++q;
    if (q < pos + 3 && (cls(q) & kHigh)) return kUndecided;
    return q;
  }

  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
  constexpr uint8_t kNotSymbol = kSpace | kLetter | kDigit | kHigh;
  size_t symbols = kUndecided;
  if (p[pos] == ' ' && pos + 1 < n && !(after_prefix & kNotSymbol)) {
    symbols = pos + 1;
  } else if (!(first & kNotSymbol)) {
    symbols = pos;
  }
  if (symbols != kUndecided) {
    size_t q = symbols;
    while (q < n && !(cls(q) & kNotSymbol)) ++q;
    if (cls(q) & kHigh) return kUndecided;  // may be a symbol
    while (q < n && (p[q] == '\r' || p[q] == '\n' || p[q] == '/')) ++q;
    return q;
  }

  // White space: \s*[\r\n]+ ends after the run's last line break; \s+(?!\S)
  // leaves the run's last character to go with what follows; else \s+.
  size_t q = pos;
  size_t last_start = pos;
  size_t newline_end = kUndecided;
  while (cls(q) & kSpace) {
    last_start = q++;
    if (p[last_start] == '\r' || p[last_start] == '\n') newline_end = q;
  }
  if (cls(q) & kHigh) return kUndecided;  // may be white space
  if (newline_end != kUndecided) return newline_end;
  if (q == n || last_start == pos) return q;
  return last_start;
}

}  // namespace tolvo::bpe::ascii

#endif  // TOLVO_LIB_BPE_ASCII_PIECES_H_
