/*
 * Reads UTF-8 text through views, keeping no state between calls. sequence_length decides what is
 * well formed and how far to skip when it is not; is_valid, decode and lossy build on it, so they
 * agree on where a character or a bad run ends. The trims decode one character at a time and
 * return narrower views. floor_boundary, char_count and first_chars only look for continuation
 * bytes (10xxxxxx), which is why they need valid input.
 */
#include "lib/base/utf8.h"

namespace tolvo::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence at s[i], or 0 when ill-formed. Sets *len_bad
// to the length of the maximal ill-formed subpart when 0 is returned.
size_t sequence_length(std::string_view s, size_t i, size_t* len_bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t n = s.size();
  *len_bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
  // admit overlong forms, ED surrogates, and F4 values above U+10FFFF. ED A0 80 fails at its
  // second byte, since A0 is above 9F, with *len_bad 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    // The input ends inside the sequence: the k bytes matched so far are one bad subpart, so E2 82
    // at the end gives *len_bad 2.
    if (i + k >= n) {
      *len_bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      *len_bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      unsigned long long w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set high bit means a non-ASCII byte somewhere in the word; the character at i then goes
      // through sequence_length, and the word loop is tried again after it.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    size_t bad;
    const size_t len = sequence_length(s, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t floor_boundary(std::string_view s, size_t index) {
  // The end counts as a boundary, and returning here keeps s[index] in range below.
  if (index >= s.size()) return s.size();
  while (index > 0 && (static_cast<unsigned char>(s[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::string_view cut(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_boundary(s, max_bytes));
}

// *pos must be below s.size(): the byte there is read without a check.
char32_t decode(std::string_view s, size_t* pos) {
  size_t bad;
  const size_t i = *pos;
  const size_t len = sequence_length(s, i, &bad);
  if (len == 0) {
    *pos += bad;
    return kReplacement;
  }
  *pos += len;
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // For E2 82 AC, 2 << 12, 2 << 6 and 0x2C combine to 0x20AC.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

size_t control_length(std::string_view s, size_t pos) {
  // A position past the end reads as 0, which matches none of the tests below, so a lone C2 at the
  // end yields 0.
  const auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (pos >= s.size()) return 0;
  const unsigned char c = byte(pos);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && byte(pos + 1) >= 0x80 && byte(pos + 1) <= 0x9f) return 2;
  if (c == 0xe2 && byte(pos + 1) == 0x80 && (byte(pos + 2) == 0xa8 || byte(pos + 2) == 0xa9)) return 3;
  return 0;
}

void append(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_white_space(decode(s, &next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    // The decoded character must reach exactly to end. After a space followed by a stray 80,
    // decode stops one byte short of it, so both bytes stay.
    if (!is_white_space(decode(s, &pos)) || pos != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string lossy(std::string_view s) {
  std::string out;
  // Enough room unless something is replaced: one bad byte grows to the three of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    const size_t len = sequence_length(s, i, &bad);
    if (len == 0) {
      append(&out, kReplacement);
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    // n drops only at bytes that start a character, and the loop stops at the start after the nth:
    // for "ab" with n 1, 'a' takes n to 0 and 'b' breaks with i at 1.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
  }
  return s.substr(0, i);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvo::utf8
