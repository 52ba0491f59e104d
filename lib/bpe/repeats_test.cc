#include "lib/bpe/repeats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/bpe/merge.h"
#include "lib/bpe/o200k.h"
#include "lib/bpe/pretokenize.h"
#include "lib/bpe/ranks.h"

namespace tolvo::bpe {
namespace {

std::string repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

// Words in an order that does not repeat within `bytes`.
std::string shuffled_words(size_t bytes) {
  const std::string_view words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
  std::string s;
  for (uint32_t x = 12345; s.size() < bytes;) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 8];
    s += ' ';
  }
  return s;
}

// The count of valid UTF-8 `text` piece by piece, with Repeats asked as the
// long count asks it; *skipped gets the bytes it skipped.
uint64_t count_with_repeats(std::string_view text, size_t* skipped) {
  const Ranks& ranks = Ranks::o200k_base();
  Repeats repeats;
  uint64_t count = 0;
  *skipped = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = piece_end(text, pos);
    count += count_piece(ranks, text.substr(pos, end - pos));
    pos = end;
    if (pos >= repeats.next_check() && pos < text.size()) {
      const Repeats::Skip skip = repeats.at(text, pos, count);
      count += skip.tokens;
      pos += skip.bytes;
      *skipped += skip.bytes;
    }
  }
  return count;
}

// Periodic texts, and each with a tail that breaks the period where a piece's
// look-ahead would see it: longer white space, a contraction, a letter past
// ASCII, digits, invalid UTF-8. The count must be the plain encoding's.
TEST(RepeatsTest, CountOfRepeatedTextIsThePlainEncodings) {
  struct Unit {
    std::string text;
    bool skips;  // a period short enough to be found
  };
  const Unit units[] = {
      {"Run 0 of the bulk stream: all work and no play makes a long answer. ", true},
      {" and no play makes Jack a dull boy", true},  // a tail joins its last word
      {"x   ", true},
      {"don't stop, we're done; it'll do, I'd say 'ſo'. ", true},
      {"it'ſ ok ", true},
      {"abc 12345 def\n", true},
      {"int x;\n    if (y)   z = 1;\n\n\t\treturn  w;\n", true},
      {"camelCase HTMLParser ABCdefGHI\r\n", true},
      {"caf\u00e9 na\u00efve \u6771\u4eac r\u00e9sum\u00e9\n", true},
      {"a ", true},
      {"zz", false},  // no word end
      {shuffled_words(Repeats::kWindow + 100), false},  // a period too long to look for
  };
  const std::string tails[] = {"", "     y", "'s", "\u00e9t\u00e9", "99999", "\xff" "b", "\n\n  \n",
                               "x'", "ABC", "/*", "\u017f"};
  const size_t kBytes = 2 * Repeats::kEvery;
  for (const Unit& u : units) {
    const std::string periodic = repeat(u.text, kBytes);
    for (const std::string& tail : tails) {
      const std::string text = periodic + tail;
      EXPECT_EQ(count_tokens(text), encode_ordinary(text).size()) << u.text.substr(0, 20) << " + " << tail;
    }
    // Broken inside the text too, at and around a unit's end.
    for (size_t at : {kBytes / 2, kBytes / 2 + 1, kBytes / 2 - 1}) {
      std::string text = periodic;
      text[at - at % u.text.size()] = ' ';
      text[at] = 'Q';
      EXPECT_EQ(count_tokens(text), encode_ordinary(text).size()) << u.text.substr(0, 20) << " @" << at;
    }
    size_t skipped = 0;
    EXPECT_EQ(count_with_repeats(periodic, &skipped), encode_ordinary(periodic).size()) << u.text.substr(0, 20);
    EXPECT_EQ(skipped > kBytes / 4, u.skips) << u.text.substr(0, 20) << " skipped " << skipped;
  }
}

// A repeat broken at each byte of a unit, whatever stretch the count took.
TEST(RepeatsTest, RepeatBrokenAtEveryOffset) {
  const std::string_view units[] = {" and no play makes Jack a dull boy", " it'x", "x   ", "ab 12345\n"};
  const std::string_view tails[] = {"s", "'s", "   y", "9"};
  for (std::string_view unit : units) {
    const std::string periodic = repeat(unit, 2 * Repeats::kEvery);
    for (size_t cut = 0; cut < unit.size(); ++cut) {
      for (std::string_view tail : tails) {
        const std::string text = periodic.substr(0, periodic.size() - unit.size() + cut) + std::string(tail);
        EXPECT_EQ(count_tokens(text), encode_ordinary(text).size()) << unit << " cut " << cut << " + " << tail;
      }
    }
  }
}

// A stretch counted before the count moved to a repaired text is not reused.
TEST(RepeatsTest, RepairedTextIsCountedAsItsLossyForm) {
  const std::string unit = "ab cd ef ";
  const std::string text = repeat(unit, Repeats::kEvery + 200) + "\xff" + repeat(unit, 3 * Repeats::kEvery);
  std::string lossy = text;
  lossy.replace(lossy.find('\xff'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(count_tokens(text), encode_ordinary(lossy).size());
}

TEST(RepeatsTest, CommonPrefixAcrossBlocks) {
  const std::string base = repeat("0123456789abcdef", 5000);
  for (size_t mismatch : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4095}, base.size()}) {
    std::string other = base;
    if (mismatch < other.size()) other[mismatch] = '#';
    EXPECT_EQ(common_prefix(base.data(), other.data(), base.size()), mismatch);
  }
  // Overlapping: the text against itself one period on.
  EXPECT_EQ(common_prefix(base.data() + 16, base.data(), base.size() - 16), base.size() - 16);
  EXPECT_EQ(common_prefix(base.data(), base.data() + 1, 0), 0u);
}

TEST(RepeatsTest, WordEnds) {
  struct Case {
    std::string_view text;
    size_t pos;
    bool word_end;
  };
  const Case cases[] = {
      {"ab cd", 2, true},   {"ab.cd", 2, true},    {"ab9", 2, true},      {"ab\n", 2, true},
      {"ab's", 2, false},   {"abcd", 2, false},    {"ab\xc3\xa9", 2, false}, {"a  b", 2, false},
      {"9 b", 1, false},    {" ab", 0, false},     {"ab", 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_word_end(c.text, c.pos), c.word_end) << c.text << " @" << c.pos;
}

}  // namespace
}  // namespace tolvo::bpe
