#include "lib/bpe/repeats.h"

#include <cstring>

namespace tolvo::bpe {
namespace {

constexpr size_t kNeedle = 16;  // bytes from a word end that a period's guess matches

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned>((b | 0x20) - 'a') < 26u; }

// The least period p <= kWindow such that the kNeedle bytes at `pos` also
// stand p bytes before it and `pos + p` is a word end, or 0.
size_t guess_period(std::string_view t, size_t pos) {
  if (pos + kNeedle > t.size()) return 0;
  const char* needle = t.data() + pos;
  uint64_t head;
  std::memcpy(&head, needle, sizeof head);
  for (size_t p = 1; p <= Repeats::kWindow && p <= pos; ++p) {
    uint64_t there;
    std::memcpy(&there, needle - p, sizeof there);
    if (there == head && std::memcmp(needle - p, needle, kNeedle) == 0 && is_word_end(t, pos + p)) return p;
  }
  return 0;
}

}  // namespace

bool is_word_end(std::string_view t, size_t pos) {
  if (pos == 0 || pos >= t.size()) return false;
  const auto b = static_cast<unsigned char>(t[pos]);
  return is_ascii_letter(static_cast<unsigned char>(t[pos - 1])) && b < 0x80 && !is_ascii_letter(b) && b != '\'';
}

size_t common_prefix(const char* a, const char* b, size_t n) {
  constexpr size_t kBlock = 1024;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

Repeats::Skip Repeats::at(std::string_view t, size_t pos, uint64_t count) {
  if (period_ != 0) {
    // The scan has come to or past the stretch's end: the text from there
    // repeats the stretch for m bytes, which hold (m - 1) / period whole
    // stretches that end at a word end (the byte after each must repeat too).
    Skip skip;
    if (t.data() == text_ && pos == start_ + period_ && is_word_end(t, pos)) {
      const size_t m = common_prefix(t.data() + pos, t.data() + start_, t.size() - pos);
      const size_t repeats = m == 0 ? 0 : (m - 1) / period_;
      skip = {repeats * period_, repeats * (count - count_at_start_)};
    }
    period_ = 0;
    next_check_ = pos + skip.bytes + kEvery;
    return skip;
  }
  if (!is_word_end(t, pos)) return {};
  period_ = guess_period(t, pos);
  if (period_ == 0) {
    next_check_ = pos + kEvery;
    return {};
  }
  text_ = t.data();
  start_ = pos;
  count_at_start_ = count;
  next_check_ = pos + period_;
  return {};
}

}  // namespace tolvo::bpe
