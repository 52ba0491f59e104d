#include "lib/bpe/pretokenize.h"

#include <array>
#include <cstdint>

#include <utf8proc.h>

#include "lib/base/utf8.h"
#include "lib/bpe/ascii_pieces.h"

namespace tolvo::bpe {
namespace {

// Character classes of the pattern. kUpper is [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}],
// kLower is [\p{Ll}\p{Lm}\p{Lo}\p{M}]: they overlap on Lm, Lo and marks.
enum : uint8_t {
  kUpper = 1,
  kLower = 2,
  kLetter = 4,   // \p{L}
  kNumber = 8,   // \p{N}
  kSpace = 16,   // \s
  kNewline = 32, // [\r\n]
};

uint8_t classify(char32_t c) {
  uint8_t cls = utf8::is_white_space(c) ? kSpace : 0;
  if (c == '\r' || c == '\n') cls |= kNewline;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LT:
      return cls | kUpper | kLetter;
    case UTF8PROC_CATEGORY_LL:
      return cls | kLower | kLetter;
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return cls | kUpper | kLower | kLetter;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return cls | kUpper | kLower;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return cls | kNumber;
    default:
      return cls;
  }
}

// Classes of the Basic Multilingual Plane, computed once; the other planes ask
// utf8proc each time.
const std::array<uint8_t, 0x10000>& bmp_classes() {
  static const auto* table = [] {
    auto* t = new std::array<uint8_t, 0x10000>;
    for (char32_t c = 0; c < 0x10000; ++c) (*t)[c] = classify(c);
    return t;
  }();
  return *table;
}

// One character of valid UTF-8: its code point, byte length and classes.
struct Char {
  char32_t cp;
  uint32_t len;
  uint8_t cls;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        bmp_(bmp_classes()) {}

  size_t size() const { return n_; }

  // The character at `pos`, which must be < size().
  Char at(size_t pos) const {
    const unsigned char b = p_[pos];
    char32_t c;
    uint32_t len;
    if (b < 0x80) return {b, 1, bmp_[b]};
    if (b < 0xE0) {
      c = (char32_t{b} & 0x1F) << 6 | (p_[pos + 1] & 0x3F);
      len = 2;
    } else if (b < 0xF0) {
      c = (char32_t{b} & 0x0F) << 12 | (char32_t{p_[pos + 1]} & 0x3F) << 6 | (p_[pos + 2] & 0x3F);
      len = 3;
    } else {
      c = (char32_t{b} & 0x07) << 18 | (char32_t{p_[pos + 1]} & 0x3F) << 12 |
          (char32_t{p_[pos + 2]} & 0x3F) << 6 | (p_[pos + 3] & 0x3F);
      return {c, 4, classify(c)};
    }
    return {c, len, bmp_[c]};
  }

  // The end of the run of characters from `pos` that all have a class in `mask`.
  size_t run(size_t pos, uint8_t mask) const {
    while (pos < n_) {
      const Char ch = at(pos);
      if (!(ch.cls & mask)) break;
      pos += ch.len;
    }
    return pos;
  }

  bool has(size_t pos, uint8_t mask) const { return pos < n_ && (at(pos).cls & mask); }

  // `(?i:'s|'t|'re|'ve|'m|'ll|'d)?` at `pos`: the end of the match, or `pos`.
  size_t contraction(size_t pos) const { return ascii::contraction_end(p_, n_, pos); }

 private:
  const unsigned char* p_;
  size_t n_;
  const std::array<uint8_t, 0x10000>& bmp_;
};

constexpr size_t kNone = static_cast<size_t>(-1);

// A word's letters from `s`: the run of kUpper characters, and what the two
// letter alternatives make of it.
struct Word {
  size_t upper_end;    // end of the kUpper run from s
  size_t lower_end;    // `[kUpper]*[kLower]+` end, or kNone
};

Word scan_word(const Scanner& sc, size_t s) {
  Word w{s, kNone};
  size_t last_lower_end = kNone;  // end of the last character of the run also in kLower
  size_t q = s;
  while (q < sc.size()) {
    const Char ch = sc.at(q);
    if (!(ch.cls & kUpper)) break;
    q += ch.len;
    if (ch.cls & kLower) last_lower_end = q;
  }
  w.upper_end = q;
  if (sc.has(q, kLower)) {
    w.lower_end = sc.run(q, kLower);
  } else {
    // Backtracking gives the run back to its last character that is also in kLower.
    w.lower_end = last_lower_end;
  }
  return w;
}

}  // namespace

size_t piece_end(std::string_view text, size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (const size_t end = ascii::piece_end(bytes, text.size(), pos); end != ascii::kUndecided) return end;
  const Scanner sc(text);
  const Char first = sc.at(pos);
  const size_t after_first = pos + first.len;

  // [^\r\n\p{L}\p{N}]? then letters: tried with the prefix first, then without.
  const bool prefix = !(first.cls & (kNewline | kLetter | kNumber));
  const bool starts_word = first.cls & (kUpper | kLower);
  Word with_prefix{after_first, kNone};
  Word without_prefix{pos, kNone};
  if (prefix) {
    with_prefix = scan_word(sc, after_first);
    if (with_prefix.lower_end != kNone) return sc.contraction(with_prefix.lower_end);
  }
  if (starts_word) {
    without_prefix = scan_word(sc, pos);
    if (without_prefix.lower_end != kNone) return sc.contraction(without_prefix.lower_end);
  }
  // [^\r\n\p{L}\p{N}]?[kUpper]+[kLower]*: when the first alternative failed, no
  // kLower character follows the run, so the match is the run itself.
  if (prefix && with_prefix.upper_end > after_first) return sc.contraction(with_prefix.upper_end);
  if (starts_word && without_prefix.upper_end > pos) return sc.contraction(without_prefix.upper_end);

  // \p{N}{1,3}
  if (first.cls & kNumber) {
    size_t end = after_first;
    for (int i = 1; i < 3 && sc.has(end, kNumber); ++i) end += sc.at(end).len;
    return end;
  }

  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
  constexpr uint8_t kNotSymbol = kSpace | kLetter | kNumber;
  size_t symbols = kNone;
  if (first.cp == ' ' && after_first < sc.size() && !(sc.at(after_first).cls & kNotSymbol)) {
    symbols = after_first;
  } else if (!(first.cls & kNotSymbol)) {
    symbols = pos;
  }
  if (symbols != kNone) {
    size_t end = symbols;
    while (end < sc.size()) {
      const Char ch = sc.at(end);
      if (ch.cls & kNotSymbol) break;
      end += ch.len;
    }
    while (end < sc.size() && (text[end] == '\r' || text[end] == '\n' || text[end] == '/')) ++end;
    return end;
  }

  // The first character is white space here.
  size_t end = pos;
  size_t last_start = pos;
  size_t newline_end = kNone;
  while (end < sc.size()) {
    const Char ch = sc.at(end);
    if (!(ch.cls & kSpace)) break;
    last_start = end;
    end += ch.len;
    if (ch.cls & kNewline) newline_end = end;
  }
  // \s*[\r\n]+ ends after the run's last line break.
  if (newline_end != kNone) return newline_end;
  // \s+(?!\S) leaves the run's last character to go with what follows.
  if (end == sc.size() || last_start == pos) return end;
  return last_start;
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = piece_end(text, pos);
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

}  // namespace tolvo::bpe
