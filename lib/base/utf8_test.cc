/*
 * Pins the UTF-8 helpers to exact byte results, largely through tables of escaped literals. The
 * cases sit at the edges of the encoding: the sequence lengths, the highest code point, overlongs,
 * surrogates and truncation. The tests share no fixture, so each can run alone.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvo::utf8 {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"h\xC3\xA9llo", true},                 // é
      {"\xE2\x82\xAC", true},                 // €
      {"\xF0\x9F\x98\x80", true},             // 😀
      {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
      {"\xC0\xAF", false},                    // overlong /
      {"\xE0\x80\xAF", false},                // overlong
      {"\xED\xA0\x80", false},                // surrogate
      {"\xF4\x90\x80\x80", false},            // above U+10FFFF
      {"\xC3", false},                        // truncated
      {"abcdefgh\x80", false},                // lone continuation after the fast path
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid(c.s), c.valid) << testing::PrintToString(c.s);
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €: boundaries 0 1 3 6
  // For max 5, bytes 5 (AC) and 4 (82) are continuations, so the cut steps back to 3; max 7 is
  // past the six bytes and gives the whole string.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t max = 0; max < 8; ++max) EXPECT_EQ(cut(s, max).size(), expected[max]) << max;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80text\xE2\x80\xA8"), "text");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim("\xE2\x80\x8Bzw\xE2\x80\x8B"), "\xE2\x80\x8Bzw\xE2\x80\x8B");  // ZWSP is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(lossy("ok"), "ok");
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // Neither C0 nor AF can start a sequence, so each is a bad subpart with a replacement of its
  // own.
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, DecodeAppendRoundTrip) {
  // These take one, two, three, four and four bytes, so each branch of append and each case of
  // decode runs.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append(&s, c);
    size_t pos = 0;
    EXPECT_EQ(decode(s, &pos), c);
    // Ending at s.size() shows that decode consumed all that append wrote.
    EXPECT_EQ(pos, s.size());
  }
}

TEST(Utf8, CharactersCountAndCutByCodePoint) {
  struct Case {
    std::string_view text;
    size_t count;
    size_t n;
    std::string_view first;
  };
  for (const Case& c : std::vector<Case>{{"", 0, 3, ""},
                                         {"abc", 3, 2, "ab"},
                                         {"\xC3\xA9t\xC3\xA9", 3, 2, "\xC3\xA9t"},
                                         {"\xF0\x9F\x98\x80x", 2, 1, "\xF0\x9F\x98\x80"},
                                         {"ab", 2, 0, ""},
                                         {"ab", 2, 5, "ab"}}) {
    EXPECT_EQ(char_count(c.text), c.count) << c.text;
    EXPECT_EQ(first_chars(c.text, c.n), c.first) << c.text;
  }
}

// The last two bytes are É, a capital outside ASCII, which must pass through unchanged.
TEST(Utf8, AsciiLower) { EXPECT_EQ(ascii_lower("OFF Yes \xC3\x89"), "off yes \xC3\x89"); }

}  // namespace
}  // namespace tolvo::utf8
